// What the windows module asks of the web engine module: a widget showing one page, loaded from a string, with the
// page's scripts evaluated on request. The web engine lives in a module of its own so that it is loaded only when a
// web view is first shown.
#pragma once

#include <functional>
#include <string>

#include "KestrovaPlatform/Windows/WindowPlatform.h"

typedef struct _GtkWidget GtkWidget;

namespace kestrova::gtkwindows {

class WebContent {
public:
    virtual ~WebContent() = default;
    // The view's widget; the caller adds it to a container, which keeps it alive with its own reference.
    virtual GtkWidget* widget() = 0;
    virtual void loadHTMLString(const std::string& html) = 0;
    // `completion` runs once, later, whatever the outcome.
    virtual void evaluateJavaScript(const std::string& script, std::function<void()> completion) = 0;
};

// The web engine module's one entry point; none with `error` set when the engine cannot make a view.
using WebContentFactory = WebContent* (*)(const WebViewConfiguration& configuration, WebViewDelegate& delegate,
                                          const std::string& backgroundColor, std::string& error);

inline constexpr const char* webContentFactoryName = "kestrova_make_web_content";
inline constexpr const char* webContentModuleFileName = "kestrova_webkit_view.so";

} // namespace kestrova::gtkwindows
