/*
 * Builds a GTK application window around a WebKit web view and wires the page bridge into it. It
 * registers a script-message handler with reply on the view's user content manager and adds an
 * optional bridge user script limited to the given URL patterns. Signals forward messages and
 * newly committed documents to the owner's callbacks. Each signal gets the Window itself as its
 * data, so the destructor disconnects them before the GTK objects go, and GTK's destroy signal
 * nulls the window and view pointers.
 */
#include "shell/window.hpp"

#include "shell/bridge_message.hpp"

namespace dossarim::shell {

std::expected<std::unique_ptr<Window>, std::string> Window::create(
    GtkApplication* app, const WindowConfig& config, const std::string& url,
    const std::string& bridge_script, const std::vector<std::string>& bridge_pages,
    MessageHandler on_message, PageHandler on_new_page) {
  std::unique_ptr<Window> self(new Window(config));
  self->on_message_ = std::move(on_message);
  self->on_new_page_ = std::move(on_new_page);

  self->content_ = webkit_user_content_manager_new();
  const std::string handler_name(kBridgeHandlerName);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          self->content_, handler_name.c_str(), nullptr)) {
    return std::unexpected(std::string("cannot register the page bridge"));
  }
  // The signal is detailed with the handler name, so only this handler's messages arrive.
  g_signal_connect(self->content_, ("script-message-with-reply-received::" + handler_name).c_str(),
                   G_CALLBACK(on_script_message), self.get());
  // WebKit reads an empty list as "every page": with no page of ours, there is no script.
  if (!bridge_pages.empty()) {
    std::vector<const char*> pages;
    for (const auto& pattern : bridge_pages) pages.push_back(pattern.c_str());
    // WebKit reads the allowed-page patterns as a null-terminated array.
    pages.push_back(nullptr);
    WebKitUserScript* script =
        webkit_user_script_new(bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, pages.data(), nullptr);
    webkit_user_content_manager_add_script(self->content_, script);
    // The content manager keeps its own reference to the script.
    webkit_user_script_unref(script);
  }

  self->view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", self->content_, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(self->view_);
  // The page inspector exists only in development builds.
  webkit_settings_set_enable_developer_extras(settings, DOSSARIM_DEV_BUILD && config.devtools);
  // A document restored from the back-forward cache would come back with bridge keys and
  // listeners that the shell forgot when the window left it: every document is loaded anew.
  webkit_settings_set_enable_page_cache(settings, FALSE);
  g_signal_connect(self->view_, "load-changed", G_CALLBACK(on_load_changed), self.get());

  GtkWidget* window = gtk_application_window_new(app);
  self->window_ = GTK_WINDOW(window);
  gtk_window_set_title(self->window_, config.title.c_str());
  gtk_window_set_default_size(self->window_, static_cast<int>(config.width),
                              static_cast<int>(config.height));
  gtk_window_set_resizable(self->window_, config.resizable);
  gtk_window_set_decorated(self->window_, config.decorations);
  gtk_window_set_deletable(self->window_, config.closable);
  gtk_window_set_child(self->window_, GTK_WIDGET(self->view_));
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), self.get());
  if (config.maximized) gtk_window_maximize(self->window_);
  if (config.fullscreen) gtk_window_fullscreen(self->window_);

  // The load starts before the window is shown; the bridge script, added earlier, is already in
  // place for the first document.
  webkit_web_view_load_uri(self->view_, url.c_str());

  if (config.visible) gtk_window_present(self->window_);
  return self;
}

Window::~Window() {
  if (window_ != nullptr) {
    // Handlers are disconnected first, so that destroying the window cannot call on_destroy or any
    // other callback on the object being destroyed.
    g_signal_handlers_disconnect_by_data(window_, this);
    g_signal_handlers_disconnect_by_data(view_, this);
    gtk_window_destroy(window_);
  }
  if (content_ != nullptr) {
    g_signal_handlers_disconnect_by_data(content_, this);
    g_object_unref(content_);
  }
}

std::string Window::page_url() const {
  if (view_ == nullptr) return {};
  const char* uri = webkit_web_view_get_uri(view_);
  return uri != nullptr ? uri : "";
}

void Window::destroy() {
  // on_destroy then nulls both pointers, so a second call, or the destructor, does nothing more to
  // the window.
  if (window_ != nullptr) gtk_window_destroy(window_);
}

void Window::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<Window*>(data);
  self->window_ = nullptr;
  self->view_ = nullptr;
}

gboolean Window::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                   WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<Window*>(data);
  if (self->on_message_) self->on_message_(value, reply);
  // TRUE tells WebKit that this handler takes the message and its reply.
  return TRUE;
}

void Window::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<Window*>(data);
  // Only the committed stage counts as a new document, so started, redirected and finished loads
  // do not call the handler.
  if (event == WEBKIT_LOAD_COMMITTED && self->on_new_page_) self->on_new_page_();
}

}  // namespace dossarim::shell
