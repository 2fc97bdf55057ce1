// The one byte-sink interface: JSON writers, files, descriptors and the
// tools' standard output and error all take their bytes through it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "result/result.hpp"

namespace ferok {

// Receives bytes in chunks. write() takes all of chunk or returns why not;
// after an error the caller writes nothing more.
class Sink {
public:
    virtual ~Sink() = default;
    virtual Status write(std::string_view chunk) = 0;

    // True for a sink that a person reads as it is written (a terminal).
    virtual bool isTerminal() const { return false; }
};

// Collects everything written in memory; for tests and for building output
// before it is sent on. Never fails.
class StringSink final : public Sink {
public:
    Status write(std::string_view chunk) override {
        data_.append(chunk);
        return Status::success();
    }
    const std::string& data() const { return data_; }
    void clear() { data_.clear(); }

private:
    std::string data_;
};

// Writes text and a line feed to out in one write.
inline Status writeLine(Sink& out, std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    return out.write(line);
}

}  // namespace ferok
