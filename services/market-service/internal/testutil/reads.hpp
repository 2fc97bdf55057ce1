// The bytes a test's process has read, for bounds on a reading that count
// its work rather than time it. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace ferok::testutil {

// Bytes this process has read with read(2) so far (/proc/self/io's rchar,
// which counts its own reading too: see readingCost). Fails the running
// test when there is no such count.
inline uint64_t bytesRead() {
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") return value;
    }
    ADD_FAILURE() << "no rchar in /proc/self/io";
    return 0;
}

// What bytesRead() - bytesRead() adds by itself.
inline uint64_t readingCost() {
    const uint64_t a = bytesRead();
    return bytesRead() - a;
}

}  // namespace ferok::testutil
