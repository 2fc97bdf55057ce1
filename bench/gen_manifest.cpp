// Writes a deterministic, signable manifest to standard output for the
// benchmarks.
//   gen_manifest nested BYTES   nested objects, arrays and strings with
//                               escapes and non-ASCII text, about BYTES long,
//                               indented as manifest files usually are
//   gen_manifest compact BYTES  the same without any white space
//   gen_manifest members N      one object of N members in shuffled order
//   gen_manifest string BYTES   one string of about BYTES full of escapes

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

const char* kHead = "{\"metadata\":{\"publisher\":{\"id\":\"bench-publisher\"}},\n";

// Indents compact JSON text two spaces a level, one member or element a
// line; the generator's strings hold no raw quotes or brackets that matter.
std::string indent(const std::string& in) {
    std::string out;
    out.reserve(in.size() * 2);
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        if (inString) {
            out += c;
            if (c == '\\') {
                out += in[++i];
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                inString = true;
                out += c;
                break;
            case '{':
            case '[':
                out += c;
                if (in[i + 1] == (c == '{' ? '}' : ']')) {
                    out += in[++i];
                    break;
                }
                ++depth;
                out += '\n';
                out.append(2 * depth, ' ');
                break;
            case '}':
            case ']':
                --depth;
                out += '\n';
                out.append(2 * depth, ' ');
                out += c;
                break;
            case ',':
                out += ",\n";
                out.append(2 * depth, ' ');
                break;
            case ':':
                out += ": ";
                break;
            case '\n':
                break;
            default:
                out += c;
        }
    }
    return out;
}

void nested(size_t target, bool indented) {
    std::mt19937 rng(42);
    static const char* kWords[] = {
        "plugin", "r\\u00e9sum\\u00e9", "caf\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",
        "line\\nbreak", "tab\\there", "quote\\\"d", "back\\\\slash", "<b>&amp;</b>",
        "\xf0\x9f\x98\x80 emoji", "\\ud83d\\ude00", "plain ascii text of some length",
        "path/to/file.txt", "\xc3\xbc\xc3\xb6\xc3\xa4", "\\u0041\\u0042\\u0043"};
    const size_t nWords = sizeof(kWords) / sizeof(kWords[0]);
    std::string out = kHead;
    out += "\"items\":[";
    size_t item = 0;
    while (out.size() < target) {
        if (item++) out += ",\n";
        out += "{\"name\":\"item-" + std::to_string(item) + "\",\"tags\":[";
        for (int i = 0, n = 1 + rng() % 5; i < n; ++i) {
            if (i) out += ',';
            out += '"';
            out += kWords[rng() % nWords];
            out += '"';
        }
        out += "],\"attrs\":{";
        for (int i = 0, n = 1 + rng() % 4; i < n; ++i) {
            if (i) out += ',';
            out += "\"k" + std::to_string(rng() % 100) + "\":{\"v\":\"";
            out += kWords[rng() % nWords];
            out += "\",\"list\":[[\"";
            out += kWords[rng() % nWords];
            out += "\"],{}]}";
        }
        out += "},\"text\":\"";
        for (int i = 0, n = 2 + rng() % 6; i < n; ++i) {
            if (i) out += ' ';
            out += kWords[rng() % nWords];
        }
        out += "\"}";
        if (out.size() > (1u << 20)) break;
    }
    // Repeats the first megabyte's items (with their own names) until the
    // target size, indenting as a whole so that the nesting stays right.
    std::string items = out.substr(out.find("\"items\":[") + 9);
    std::string doc = out;
    size_t round = 0;
    while (doc.size() < (indented ? target * 100 / 223 : target)) {
        doc += ",\n";
        std::string copy = items;
        for (size_t at = 0; (at = copy.find("\"item-", at)) != std::string::npos; at += 7)
            copy.insert(at + 7, std::to_string(++round) + "-");
        doc += copy;
    }
    doc += "]}\n";
    if (indented) doc = indent(doc) + "\n";
    std::fwrite(doc.data(), 1, doc.size(), stdout);
}

void members(size_t n) {
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937_64(7));
    std::string out = kHead;
    char buf[64];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%s\"m%09zu\":\"value %zu\"", i ? ",\n" : "", order[i], order[i]);
        out += buf;
    }
    out += "}\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
}

void bigString(size_t target) {
    std::string out = kHead;
    out += "\"blob\":\"";
    static const char* kPieces[] = {"\\n", "\\\"", "\\\\", "\\u00e9", "\\t", "\\ud83d\\ude00", "\\/", "ab", "\\u001f"};
    size_t i = 0;
    while (out.size() < target) out += kPieces[i++ % (sizeof(kPieces) / sizeof(kPieces[0]))];
    out += "\"}\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: gen_manifest nested|members|string N\n");
        return 2;
    }
    const size_t n = std::strtoull(argv[2], nullptr, 10);
    if (std::strcmp(argv[1], "nested") == 0) {
        nested(n, true);
    } else if (std::strcmp(argv[1], "compact") == 0) {
        nested(n, false);
    } else if (std::strcmp(argv[1], "members") == 0) {
        members(n);
    } else if (std::strcmp(argv[1], "string") == 0) {
        bigString(n);
    } else {
        std::fprintf(stderr, "unknown kind %s\n", argv[1]);
        return 2;
    }
    return 0;
}
