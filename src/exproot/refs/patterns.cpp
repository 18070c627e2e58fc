// Module constants for setting texts: the SI-suffix number pattern and its
// templates, the reference characters, the reference and alias-head patterns,
// and the ahead-mode pattern. The patterns are compiled once, here, with the
// `regex` package (named lists are a feature of that package).
#include "refs/refs.h"

namespace vesk::exproot {

namespace {
constexpr const char *kRefChars =
    "/!-_~#0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
}

void register_patterns(py::module_ &m) {
    py::module_ regex = py::module_::import("regex");

    m.attr("nums") = py::str("[0-9]+\\.[0-9]+[pnumkKMGT]|[0-9]+[pnumkKMGT]");

    // ".." is the only two-character entry; a lone "." is no reference character
    py::list words;
    words.append(py::str(".."));
    for (const char *c = kRefChars; *c; ++c) words.append(py::str(std::string(1, *c)));
    m.attr("words") = words;

    auto with_words = [&](const char *pattern) {
        return regex.attr("compile")(py::str(pattern), py::arg("words") = words);
    };
    m.attr("ref1") = with_words("\\$\\L<words>+");
    m.attr("ref2") = with_words("\\$\\{\\L<words>+\\}");
    m.attr("ref3") = regex.attr("compile")(py::str("^[-_0-9a-zA-Z]+|^![-_0-9a-zA-Z]+"));
    m.attr("ref4") = with_words("\\&\\L<words>+");
    m.attr("ref5") = with_words("\\&\\{\\L<words>+\\}");
    m.attr("brrrt") = regex.attr("compile")(py::str("[bB][r]+t"));

    py::dict nreps;
    nreps["p"] = "(({}) / 1000_000_000_000) ";
    nreps["n"] = "(({}) / 1000_000_000) ";
    nreps["u"] = "(({}) / 1000_000) ";
    nreps["m"] = "(({}) / 1000) ";
    nreps["k"] = "(({}) * 1000) ";
    nreps["K"] = "(({}) * 1000) ";
    nreps["M"] = "(({}) * 1000_000) ";
    nreps["G"] = "(({}) * 1000_000_000) ";
    nreps["T"] = "(({}) * 1000_000_000_000) ";
    m.attr("nreps") = nreps;
}

}  // namespace vesk::exproot
