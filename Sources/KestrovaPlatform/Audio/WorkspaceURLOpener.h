// Opening URLs through the desktop. This platform has no handler for the other system's settings panes
// ("x-apple.systempreferences:"), so the recording opener reports them as not opened unless a test accepts them.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace kestrova {

class WorkspaceURLOpener {
public:
    virtual ~WorkspaceURLOpener() = default;
    // True when the URL was opened.
    virtual bool openURL(const std::string& url) = 0;
};

// Records every URL it is asked to open. Opens (answers true) only the URLs accepted with acceptURL(); text that is
// not a URL (no valid scheme) is refused without being recorded. Thread-safe.
class RecordingWorkspaceURLOpener final : public WorkspaceURLOpener {
public:
    bool openURL(const std::string& url) override;
    void acceptURL(const std::string& url);
    std::vector<std::string> requestedURLs() const;
    std::vector<std::string> openedURLs() const;

private:
    mutable std::mutex mutex_;
    std::set<std::string> accepted_;
    std::vector<std::string> requested_;
    std::vector<std::string> opened_;
};

} // namespace kestrova
