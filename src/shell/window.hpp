#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/context.hpp"

namespace dossarim::shell {

// One window with its web view. The GTK objects belong to GTK; the pointers go null when
// the window is destroyed. Main thread only.
class Window {
 public:
  // Called for every script message of the page's bridge, with the reply handle.
  using MessageHandler = std::function<void(JSCValue* value, WebKitScriptMessageReply* reply)>;
  // Called when the web view starts showing a new document.
  using PageHandler = std::function<void()>;

  // Makes the window and its web view and loads `url`; the bridge script (with the key)
  // is injected into the top frame of every document of `bridge_pages` (WebKit URL patterns)
  // before any page script runs.
  static std::expected<std::unique_ptr<Window>, std::string> create(
      GtkApplication* app, const WindowConfig& config, const std::string& url,
      const std::string& bridge_script, const std::vector<std::string>& bridge_pages,
      MessageHandler on_message, PageHandler on_new_page);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  const WindowConfig& config() const { return config_; }
  GtkWindow* gtk() const { return window_; }
  WebKitWebView* view() const { return view_; }
  bool closed() const { return window_ == nullptr; }
  // The top frame's current address; empty when there is none.
  std::string page_url() const;
  // Destroys the window now (the application's loop ends when it was the last one).
  void destroy();

 private:
  explicit Window(WindowConfig config) : config_(std::move(config)) {}
  static void on_destroy(GtkWidget* widget, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);

  WindowConfig config_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;  // owned reference
  MessageHandler on_message_;
  PageHandler on_new_page_;
};

}  // namespace dossarim::shell
