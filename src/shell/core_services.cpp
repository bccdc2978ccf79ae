/*
 * Implements the shell's built-in request groups "event", "app", "window", "webview" and
 * "process". Each is a BoundService that keeps the AppHandle given to setup and calls its
 * Responder before handle returns. Event requests check the event name and pass listen, unlisten
 * and emit on to the application's EventHub; an emit is queued only when its target reaches the
 * main label. Window and webview requests first match the optional "label" against the single main
 * window, then read GTK/GDK state, multiplying logical sizes by the integer scale factor to give
 * physical pixels. Process exit and restart reply before they act, and that service is built by
 * its own factory.
 */
#include "shell/core_services.hpp"

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "services/args.hpp"
#include "shell/app.hpp"
#include "shell/events.hpp"
#include "shell/window.hpp"

namespace dossarim::shell {
namespace {

using services::command_not_found;

// Wraps a plain message as a JSON string error, for failures that no argument helper produced.
Outcome failure(std::string text) {
  return std::unexpected(Json(std::move(text)));
}

// A service that keeps the application handle it was set up with.
class BoundService : public Service {
 public:
  // setup must run before any handle call, because app() dereferences this pointer without
  // checking it.
  void setup(AppHandle& app) override { app_ = &app; }

 protected:
  AppHandle& app() const { return *app_; }

 private:
  // Borrowed, not owned: the handle must outlive the service.
  AppHandle* app_ = nullptr;
};

// --- event ---------------------------------------------------------------------------

// Whether an emit_to target names the window/webview "main" (or every target).
bool target_reaches_main(const Json& target) {
  // A bare string reaches main only when it equals kMainLabel exactly.
  if (target.is_string()) return target == kMainLabel;
  if (!target.is_object()) return false;
  // A missing or non-string "kind" yields the default, which matches no branch below, so the
  // target reaches nothing.
  const std::string kind = target.value("kind", "");
  // Broadcast kinds reach main whatever label they carry.
  if (kind == "Any" || kind == "App") return true;
  if (kind == "AnyLabel" || kind == "Window" || kind == "Webview" || kind == "WebviewWindow") {
    // Labelled kinds reach main only when their "label" equals kMainLabel; any other kind, and any
    // target that is neither a string nor an object, reaches nothing.
    return target.value("label", "") == kMainLabel;
  }
  return false;
}

class EventService final : public BoundService {
 public:
  std::string_view group() const override { return "event"; }

  // Every command, including unknown ones, is answered exactly once through dispatch's result.
  void handle(std::string_view name, const Request& request, Responder respond) override {
    respond(dispatch(name, request));
  }

 private:
  Outcome dispatch(std::string_view name, const Request& request) {
    if (name == "listen") return listen(request);
    if (name == "unlisten") return unlisten(request);
    // A plain emit uses the fixed target "main", which is then tested by target_reaches_main like
    // any emit_to target.
    if (name == "emit") return emit(request, Json("main"));
    if (name == "emit_to") {
      // emit_to fails on a missing "target" before the event name or payload are looked at.
      auto target = arg<Json>(request, "target");
      if (!target) return std::unexpected(target.error());
      return emit(request, *target);
    }
    return std::unexpected(command_not_found(request.command));
  }

  Outcome listen(const Request& request) {
    auto event = event_name(request);
    if (!event) return std::unexpected(event.error());
    auto handler = arg<std::uint64_t>(request, "handler");
    if (!handler) return std::unexpected(handler.error());
    // Answers with the id the hub assigned; the page must send it back as "eventId" to unlisten.
    return Json(app().events().listen(std::move(*event), *handler));
  }

  Outcome unlisten(const Request& request) {
    auto event = event_name(request);
    if (!event) return std::unexpected(event.error());
    auto id = arg<std::uint64_t>(request, "eventId");
    if (!id) return std::unexpected(id.error());
    // An unknown event or id is ignored by the hub, so this always answers null once the arguments
    // parse.
    app().events().unlisten(*event, *id);
    return Json(nullptr);
  }

  Outcome emit(const Request& request, const Json& target) {
    auto event = event_name(request);
    if (!event) return std::unexpected(event.error());
    auto payload = optional_arg<Json>(request, "payload");
    if (!payload) return std::unexpected(payload.error());
    // A target that misses main still answers null success; the event is dropped without an error.
    if (target_reaches_main(target)) {
      // An absent payload becomes JSON null. The hub only queues the event, so page listeners see
      // it on a later main-loop turn, not during this call.
      app().events().emit(std::move(*event), payload->value_or(Json(nullptr)));
    }
    return Json(nullptr);
  }

  // Argument errors pass through unchanged; the name rule comes from is_valid_event_name, so
  // "app:ready" passes while "app ready" fails on the space.
  static std::expected<std::string, Json> event_name(const Request& request) {
    auto event = arg<std::string>(request, "event");
    if (!event) return event;
    if (!is_valid_event_name(*event)) {
      return std::unexpected(
          Json("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."));
    }
    return event;
  }
};

// --- app -----------------------------------------------------------------------------

std::string version_text(const SemVer& v) {
  // Builds SemVer text, e.g. 1.2.3 with pre "beta.1" and build "42" gives "1.2.3-beta.1+42"; empty
  // pre or build parts are left out with their separator.
  std::string text =
      std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  if (!v.pre.empty()) text += "-" + v.pre;
  if (!v.build.empty()) text += "+" + v.build;
  return text;
}

class AppService final : public BoundService {
 public:
  std::string_view group() const override { return "app"; }

  void handle(std::string_view name, const Request& request, Responder respond) override {
    // The context is read on every call, so these answers follow the application's current
    // context.
    const Context& context = app().context();
    if (name == "name") return respond(Json(context.package.name));
    if (name == "version") return respond(Json(version_text(context.package.version)));
    if (name == "identifier") return respond(Json(context.config.identifier));
    if (name == "shell_version") return respond(Json(DOSSARIM_SHELL_VERSION));
    if (name == "bundle_type") return respond(Json(nullptr));  // not run from a bundle
    // The shell makes the configured window only.
    if (name == "supports_multiple_windows") return respond(Json(false));
    // No application-level events exist on this platform; listeners are accepted and
    // simply never called.
    if (name == "register_listener" || name == "remove_listener") {
      // The "event" argument is still required, so a malformed call fails even though nothing is
      // registered.
      auto event = arg<std::string>(request, "event");
      if (!event) return respond(std::unexpected(event.error()));
      return respond(Json(nullptr));
    }
    // Reached only when no name above matched.
    respond(std::unexpected(command_not_found(request.command)));
  }
};

// --- window and webview ----------------------------------------------------------------

Json size_json(int width, int height) {
  return Json{{"width", width}, {"height", height}};
}
Json position_json(int x, int y) {
  return Json{{"x", x}, {"y", y}};
}

// Monitor geometry is logical; each value is multiplied by the integer scale, e.g. 1920x1080 at
// scale 2 reports 3840x2160. The work area repeats the full geometry, and the name prefers the
// connector over the model, or is null when both are absent.
Json monitor_json(GdkMonitor* monitor) {
  GdkRectangle geometry{};
  gdk_monitor_get_geometry(monitor, &geometry);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  const char* connector = gdk_monitor_get_connector(monitor);
  const char* name = connector != nullptr ? connector : model;
  Json position = position_json(geometry.x * scale, geometry.y * scale);
  Json size = size_json(geometry.width * scale, geometry.height * scale);
  return Json{{"name", name != nullptr ? Json(name) : Json(nullptr)},
              {"size", size},
              {"position", position},
              {"workArea", Json{{"position", position}, {"size", size}}},
              {"scaleFactor", static_cast<double>(scale)}};
}

// Returns borrowed pointers: the unref below drops only the reference g_list_model_get_item added,
// so they stay valid while the display's list holds its own. The result is empty when there is no
// default display.
std::vector<GdkMonitor*> monitors() {
  std::vector<GdkMonitor*> result;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return result;
  GListModel* list = gdk_display_get_monitors(display);
  const guint count = g_list_model_get_n_items(list);
  for (guint i = 0; i < count; ++i) {
    auto* monitor = GDK_MONITOR(g_list_model_get_item(list, i));
    result.push_back(monitor);
    g_object_unref(monitor);  // the list keeps its own reference
  }
  return result;
}

// With no surface yet, or a non-toplevel one, the empty state is returned, so every flag test on
// it is false.
GdkToplevelState toplevel_state(GtkWindow* window) {
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
  if (surface == nullptr || !GDK_IS_TOPLEVEL(surface)) return static_cast<GdkToplevelState>(0);
  return gdk_toplevel_get_state(GDK_TOPLEVEL(surface));
}

int scale_of(GtkWidget* widget) {
  return gtk_widget_get_scale_factor(widget);
}

// The physical size of a widget; the configured size before it is laid out.
Json physical_size(GtkWidget* widget, const WindowConfig& config) {
  // Widget sizes are logical and are 0 until the widget has been allocated.
  int width = gtk_widget_get_width(widget);
  int height = gtk_widget_get_height(widget);
  // Before layout the configured size stands in, e.g. config 800x600 at scale 2 reports 1600x1200.
  if (width <= 0 || height <= 0) {
    width = static_cast<int>(config.width);
    height = static_cast<int>(config.height);
  }
  const int scale = scale_of(widget);
  return size_json(width * scale, height * scale);
}

std::string theme_of(GtkWidget* widget) {
  GtkSettings* settings = gtk_widget_get_settings(widget);
  gboolean prefer_dark = FALSE;
  char* theme_name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
               &theme_name, nullptr);
  // The "dark" match is case-sensitive, e.g. "Adwaita-dark" counts as dark. Either the preference
  // or the name is enough.
  const bool dark_name =
      theme_name != nullptr && std::string_view(theme_name).find("dark") != std::string_view::npos;
  g_free(theme_name);
  return (prefer_dark || dark_name) ? "dark" : "light";
}

class WindowService final : public BoundService {
 public:
  std::string_view group() const override { return "window"; }

  void handle(std::string_view name, const Request& request, Responder respond) override {
    // Only the main label is ever listed.
    if (name == "get_all_windows") return respond(Json::array({std::string(kMainLabel)}));
    if (name == "available_monitors") {
      Json list = Json::array();
      for (GdkMonitor* monitor : monitors()) list.push_back(monitor_json(monitor));
      return respond(list);
    }
    if (name == "primary_monitor") {
      // The toolkit has no primary monitor; the first one the display lists stands in.
      auto all = monitors();
      return respond(all.empty() ? Json(nullptr) : monitor_json(all.front()));
    }
    if (name == "monitor_from_point") return respond(monitor_from_point(request));
    // These names always fail with a message naming the command.
    if (name == "cursor_position" || name == "activity_name" || name == "scene_identifier") {
      return respond(failure(std::string(name) + " is not available on this platform"));
    }

    // Every remaining command addresses the main window. An absent label is accepted, a given
    // label must equal the configured one, and a closed or missing window answers "window not
    // found".
    auto label = optional_arg<std::string>(request, "label");
    if (!label) return respond(std::unexpected(label.error()));
    Window* window = app().main_window();
    if (window == nullptr || window->closed() || (*label && **label != window->config().label)) {
      return respond(failure("window not found"));
    }
    respond(query(name, request, *window));
  }

 private:
  Outcome query(std::string_view name, const Request& request, Window& window) {
    GtkWindow* gtk = window.gtk();
    GtkWidget* widget = GTK_WIDGET(gtk);
    const WindowConfig& config = window.config();
    // The toplevel state is read once for every query, though only is_minimized uses it.
    const GdkToplevelState state = toplevel_state(gtk);
    if (name == "title") {
      const char* title = gtk_window_get_title(gtk);
      return Json(title != nullptr ? title : "");
    }
    // The inner size is the web view's size; the outer size is that of the whole GTK window.
    if (name == "inner_size") return physical_size(GTK_WIDGET(window.view()), config);
    if (name == "outer_size") return physical_size(widget, config);
    // The toolkit does not reveal where the window manager put a window.
    if (name == "inner_position" || name == "outer_position") return position_json(0, 0);
    if (name == "scale_factor") return Json(static_cast<double>(scale_of(widget)));
    if (name == "is_fullscreen") return Json(gtk_window_is_fullscreen(gtk) != FALSE);
    if (name == "is_maximized") return Json(gtk_window_is_maximized(gtk) != FALSE);
    if (name == "is_minimized") return Json((state & GDK_TOPLEVEL_STATE_MINIMIZED) != 0);
    if (name == "is_focused") return Json(gtk_window_is_active(gtk) != FALSE);
    if (name == "is_decorated") return Json(gtk_window_get_decorated(gtk) != FALSE);
    if (name == "is_resizable") return Json(gtk_window_get_resizable(gtk) != FALSE);
    if (name == "is_maximizable") {
      // A window counts as maximizable only when the config allows it and the window is resizable;
      // internal_toggle_maximize applies the same rule.
      return Json(config.maximizable && gtk_window_get_resizable(gtk) != FALSE);
    }
    if (name == "is_minimizable") return Json(config.minimizable);
    if (name == "is_closable") return Json(gtk_window_get_deletable(gtk) != FALSE);
    if (name == "is_visible") return Json(gtk_widget_get_visible(widget) != FALSE);
    if (name == "is_enabled") return Json(gtk_widget_get_sensitive(widget) != FALSE);
    if (name == "is_always_on_top") return Json(false);
    if (name == "theme") return Json(theme_of(widget));
    if (name == "current_monitor") {
      GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(gtk));
      // An unrealized window has no surface, and the answer is then null.
      GdkMonitor* monitor = surface != nullptr ? gdk_display_get_monitor_at_surface(
                                                     gtk_widget_get_display(widget), surface)
                                               : nullptr;
      return monitor != nullptr ? monitor_json(monitor) : Json(nullptr);
    }
    if (name == "internal_toggle_maximize") {
      // When maximizing is not allowed this does nothing and still answers null.
      if (config.maximizable && gtk_window_get_resizable(gtk)) {
        if (gtk_window_is_maximized(gtk)) {
          gtk_window_unmaximize(gtk);
        } else {
          gtk_window_maximize(gtk);
        }
      }
      return Json(nullptr);
    }
    return std::unexpected(command_not_found(request.command));
  }

  // The point is compared with each monitor's physical rectangle, half-open on the right and
  // bottom, e.g. a monitor at x 1920 of width 1920 and scale 1 covers 1920 ≤ x < 3840. The first
  // match in display order wins; no match gives null.
  static Outcome monitor_from_point(const Request& request) {
    auto x = arg<double>(request, "x");
    if (!x) return std::unexpected(x.error());
    auto y = arg<double>(request, "y");
    if (!y) return std::unexpected(y.error());
    for (GdkMonitor* monitor : monitors()) {
      GdkRectangle g{};
      gdk_monitor_get_geometry(monitor, &g);
      const int s = gdk_monitor_get_scale_factor(monitor);
      if (*x >= g.x * s && *x < (g.x + g.width) * s && *y >= g.y * s && *y < (g.y + g.height) * s) {
        return monitor_json(monitor);
      }
    }
    return Json(nullptr);
  }
};

class WebviewService final : public BoundService {
 public:
  std::string_view group() const override { return "webview"; }

  void handle(std::string_view name, const Request& request, Responder respond) override {
    // Answered before the label check, so it works even with no open window.
    if (name == "get_all_webviews") {
      return respond(Json::array(
          {Json{{"label", std::string(kMainLabel)}, {"windowLabel", std::string(kMainLabel)}}}));
    }
    auto label = optional_arg<std::string>(request, "label");
    if (!label) return respond(std::unexpected(label.error()));
    Window* window = app().main_window();
    if (window == nullptr || window->closed() || (*label && **label != window->config().label)) {
      return respond(failure("webview not found"));
    }
    // Always 0,0, relative to its window.
    if (name == "webview_position") return respond(position_json(0, 0));
    if (name == "webview_size") {
      return respond(physical_size(GTK_WIDGET(window->view()), window->config()));
    }
    if (name == "internal_toggle_devtools") {
      toggle_inspector(*window);
      return respond(Json(nullptr));
    }
    respond(std::unexpected(command_not_found(request.command)));
  }

 private:
  // Release builds carry no inspector; the call then does nothing.
  static void toggle_inspector(Window& window) {
    // Does nothing unless this is a dev build and the window's config enables devtools, so the
    // request still answers null.
    if (!DOSSARIM_DEV_BUILD || !window.config().devtools) return;
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(window.view());
    // The inspector counts as open while it has its own web view; the toggle closes it then, and
    // shows it otherwise.
    if (webkit_web_inspector_get_web_view(inspector) != nullptr) {
      webkit_web_inspector_close(inspector);
    } else {
      webkit_web_inspector_show(inspector);
    }
  }
};

// --- process ----------------------------------------------------------------------------

class ProcessService final : public BoundService {
 public:
  std::string_view group() const override { return "process"; }

  void handle(std::string_view name, const Request& request, Responder respond) override {
    if (name == "exit") {
      // "code" is optional and defaults to 0; a non-integer value fails without exiting.
      auto code = optional_arg<std::int32_t>(request, "code");
      if (!code) return respond(std::unexpected(code.error()));
      // The reply is sent before exit or restart starts, so the page receives its answer first.
      respond(Json(nullptr));
      app().exit(code->value_or(0));
      return;
    }
    if (name == "restart") {
      respond(Json(nullptr));
      app().restart();
      return;
    }
    respond(std::unexpected(command_not_found(request.command)));
  }
};

}  // namespace

// The process service is not included here; make_process_service supplies it separately.
std::vector<std::shared_ptr<Service>> make_core_services() {
  return {std::make_shared<EventService>(), std::make_shared<AppService>(),
          std::make_shared<WindowService>(), std::make_shared<WebviewService>()};
}

std::shared_ptr<Service> make_process_service() {
  return std::make_shared<ProcessService>();
}

}  // namespace dossarim::shell
