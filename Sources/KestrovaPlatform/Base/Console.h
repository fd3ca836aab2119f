// Standard output and standard error as a replaceable sink, so console lines can be asserted in tests.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kestrova {

class ConsoleSink {
public:
    virtual ~ConsoleSink() = default;
    // Each call writes one line; a line feed is added.
    virtual void writeOutputLine(const std::string& line) = 0;
    virtual void writeErrorLine(const std::string& line) = 0;
};

class StandardConsole final : public ConsoleSink {
public:
    void writeOutputLine(const std::string& line) override;
    void writeErrorLine(const std::string& line) override;

private:
    std::mutex mutex_;
};

class CapturingConsole final : public ConsoleSink {
public:
    void writeOutputLine(const std::string& line) override;
    void writeErrorLine(const std::string& line) override;
    std::vector<std::string> outputLines() const;
    std::vector<std::string> errorLines() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> output_;
    std::vector<std::string> error_;
};

// The process-wide console (StandardConsole unless replaced).
std::shared_ptr<ConsoleSink> console();
void setConsole(std::shared_ptr<ConsoleSink> sink);

} // namespace kestrova
