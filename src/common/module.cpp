// Vesk.Utils.common: small utilities shared by the package's modules: path and
// key helpers, kind-tag tests, the request/reply classes of the instrument
// server protocol, settings value classes, module loading and file copies.
#include "common.h"

VESK_MODULE(common, m) {
    using namespace vesk::common;
    register_loading(m);
    register_paths(m);
    register_tags(m);
    register_protocol(m);
    register_docs(m);
}
