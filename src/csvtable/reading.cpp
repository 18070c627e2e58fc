// The text of a table file read straight from its binary stream in blocks:
// checked as UTF-8 the way the strict decoder checks it, line ends turned
// into "\n" as universal newlines do, a leading byte-order mark dropped.
#include "csvtable.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace vesk::csvtable {

namespace {

constexpr std::size_t kBlock = std::size_t(1) << 20;

// Length of the UTF-8 sequence that `lead` starts (0: not a lead byte).
inline int sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead < 0xC2) return 0;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    if (lead < 0xF5) return 4;
    return 0;
}

// True when [p, end) is well-formed UTF-8: no overlong forms, no surrogates,
// nothing beyond U+10FFFF.
bool valid_utf8(const unsigned char *p, const unsigned char *end) {
    while (p < end) {
        // eight ASCII bytes at a time
        while (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            if (word & 0x8080808080808080ULL) break;
            p += 8;
        }
        if (p == end) break;
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        const int n = sequence_length(c);
        if (n == 0 || end - p < n) return false;
        unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
        if (p[1] < lo || p[1] > hi) return false;
        for (int k = 2; k < n; ++k) {
            if ((p[k] & 0xC0) != 0x80) return false;
        }
        p += n;
    }
    return true;
}

// Bytes at the end of [p, p + n) that start a UTF-8 sequence the block does
// not complete (the next block does, or the file ends inside it).
std::size_t open_tail(const unsigned char *p, std::size_t n) {
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        const unsigned char c = p[n - back];
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        const int len = sequence_length(c);
        return (len > static_cast<int>(back)) ? back : 0;
    }
    return 0;
}

// Raises the decoder's own UnicodeDecodeError for bytes found invalid.
[[noreturn]] void decode_error(const char *p, std::size_t n) {
    py::bytes bytes(p, n);
    py::module_::import("codecs").attr("utf_8_decode")(bytes, "strict", true);
    raise_assertion("-load_mtx_csv- bytes taken for invalid UTF-8 decode");  // not reached: the decoder raised
}

// CR LF and a lone CR become LF, in place; returns the new end.
char *translate_newlines(char *p, char *end) {
    char *cr = static_cast<char *>(std::memchr(p, '\r', end - p));
    if (!cr) return end;
    char *out = cr;
    for (char *q = cr; q < end; ++q) {
        if (*q == '\r') {
            *out++ = '\n';
            if (q + 1 < end && q[1] == '\n') ++q;
        } else {
            *out++ = *q;
        }
    }
    return out;
}

}  // namespace

void split_stream(py::handle raw, CsvSplitter &splitter) {
    std::vector<char> buffer(kBlock + 8);
    py::object readinto = raw.attr("readinto");
    std::size_t carried = 0;  // bytes kept from the previous block
    bool first = true;
    for (;;) {
        py::object view = py::memoryview::from_memory(buffer.data() + carried, static_cast<py::ssize_t>(kBlock));
        py::object got = readinto(view);
        view.attr("release")();
        const std::size_t n = got.is_none() ? 0 : got.cast<std::size_t>();
        const bool last = n == 0;
        const std::size_t have = carried + n;
        char *begin = buffer.data();
        std::size_t cut = have;
        if (!last) {
            cut -= open_tail(reinterpret_cast<unsigned char *>(begin), have);
            // a CR at the end may be the first half of CR LF
            if (cut == have && cut > 0 && begin[cut - 1] == '\r') --cut;
        }
        if (!valid_utf8(reinterpret_cast<unsigned char *>(begin), reinterpret_cast<unsigned char *>(begin + cut)))
            decode_error(begin, cut);
        char *text = begin;
        if (first && cut >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0) text += 3;
        if (first && (cut >= 3 || last)) first = false;
        if (first) {
            // too short yet to tell a byte-order mark: wait for more bytes
            carried = have;
            continue;
        }
        char *text_end = translate_newlines(text, begin + cut);
        splitter.feed(text, text_end);
        if (last) break;
        std::memmove(begin, begin + cut, have - cut);
        carried = have - cut;
    }
    splitter.finish();
}

}  // namespace vesk::csvtable
