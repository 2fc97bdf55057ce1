// The scans' seam as the library was compiled with it.
#include "json/text.hpp"

namespace ferok::json::text {

Scans scansBuilt() { return kScans; }

const char* scansName(Scans s) {
    switch (s) {
        case Scans::kWord: return "word";
        case Scans::kByte: return "byte";
    }
    return "";
}

}  // namespace ferok::json::text
