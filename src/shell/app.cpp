#include "shell/app.hpp"

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <algorithm>
#include <string_view>

#include "shell/bridge_message.hpp"
#include "shell/core_services.hpp"
#include "shell/events.hpp"
#include "shell/main_thread.hpp"
#include "shell/script_message.hpp"
#include "shell/window.hpp"

namespace dossarim::shell {

// GTK-side members of the handle, all used on the main thread only.
struct AppHandle::Gtk {
  GtkApplication* app = nullptr;  // owned reference

  ~Gtk() {
    if (app != nullptr) g_object_unref(app);
  }
};

namespace {

// The reply handle of one script message and the script context its message came in, from
// which the reply value is made. (A context of our own made before the first page load keeps
// WebKit from loading anything.) Both are released on the main thread whatever thread drops
// the last reference.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};
using ReplyHandle = std::shared_ptr<PendingReply>;

ReplyHandle hold_reply(WebKitScriptMessageReply* reply, JSCValue* message) {
  auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                   JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
  return ReplyHandle(pending, [](PendingReply* p) {
    post_to_main([p] {
      webkit_script_message_reply_unref(p->reply);
      g_object_unref(p->context);
      delete p;
    });
  });
}

// Whether the page's text holds a lone UTF-16 surrogate: its conversion to UTF-8 stops there,
// so the message read looks cut short rather than holding the surrogate.
bool has_lone_surrogate(JSCValue* text) {
  g_autoptr(JSCValue) test =
      jsc_context_evaluate(jsc_value_get_context(text), "(text) => !text.isWellFormed()", -1);
  if (test == nullptr || !jsc_value_is_function(test)) return false;
  g_autoptr(JSCValue) result = jsc_value_function_call(test, JSC_TYPE_VALUE, text, G_TYPE_NONE);
  return result != nullptr && jsc_value_is_boolean(result) && jsc_value_to_boolean(result);
}

void send_reply(const PendingReply& pending, const Outcome& outcome) {
  const std::string envelope = reply_envelope(outcome);
  JSCValue* value = jsc_value_new_string(pending.context, envelope.c_str());
  webkit_script_message_reply_return_value(pending.reply, value);
  g_object_unref(value);
}

// What the window of `config` loads: the development URL in development builds, else the
// front end. The entry page "index.html" is what those origins serve at "/".
std::string start_url(const AppConfig& config) {
  if (DOSSARIM_DEV_BUILD && config.dev_url) return *config.dev_url;
  return config.frontend_url;
}

// The origins whose pages get the bridge: the front end's, and in development builds the
// development server's. Pages of any other origin get nothing (the access check refuses
// them as well).
std::vector<std::string> bridge_origins(const AppConfig& config) {
  std::vector<std::string> origins;
  auto add = [&](const std::string& url) {
    auto origin = web_origin(url);
    if (origin && std::ranges::find(origins, *origin) == origins.end()) origins.push_back(*origin);
  };
  add(config.frontend_url);
  if (DOSSARIM_DEV_BUILD && config.dev_url) add(*config.dev_url);
  return origins;
}

}  // namespace

AppHandle::AppHandle(Context context, AppPaths paths)
    : context_(std::move(context)), paths_(std::move(paths)), gtk_(std::make_unique<Gtk>()) {}

AppHandle::~AppHandle() = default;

void AppHandle::emit(std::string_view event, const Json& payload) {
  hub_->emit(std::string(event), payload);
}

void AppHandle::exit(int code) {
  post_to_main([weak = weak_from_this(), code] {
    auto self = weak.lock();
    if (!self) return;
    self->exit_code_ = code;
    g_application_quit(G_APPLICATION(self->gtk_->app));
  });
}

void AppHandle::restart() {
  post_to_main([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    self->restart_ = true;
    g_application_quit(G_APPLICATION(self->gtk_->app));
  });
}

Builder& Builder::plugin(std::shared_ptr<Service> service) {
  services_.push_back(std::move(service));
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

std::expected<Application, std::string> Builder::build(Context context) {
  if (!gtk_init_check()) return std::unexpected(std::string("cannot open the display"));
  auto paths = services::resolve_app_paths(context.config.identifier);
  if (!paths) return std::unexpected("cannot resolve the application folders: " + paths.error());
  auto key = make_bridge_key();
  if (!key) return std::unexpected("cannot make the bridge key: " + key.error());

  std::shared_ptr<AppHandle> app(new AppHandle(std::move(context), std::move(*paths)));
  app->bridge_key_ = std::move(*key);
  app->bridge_origins_ = bridge_origins(app->context_.config);
  app->delivery_script_ = delivery_script(app->bridge_origins_);
  app->states_ = std::move(states_);
  app->setup_hook_ = std::move(setup_);
  app->hub_ = EventHub::create([weak = std::weak_ptr<AppHandle>(app)](const std::string& event,
                                                                      const std::string& targets,
                                                                      const std::string& payload) {
    if (auto self = weak.lock()) self->deliver_event(event, targets, payload);
  });
  app->sink_ = std::make_unique<HubEventSink>(app->hub_);

  app->router_ = std::make_unique<Router>(app->context_.access, std::move(handler_));
  std::vector<std::shared_ptr<Service>> services = make_core_services();
  for (auto& service : services_) services.push_back(std::move(service));
  services_.clear();
  for (auto& service : services) {
    if (!app->router_->add_service(service)) {
      return std::unexpected("two services for the group " + std::string(service->group()));
    }
  }
  app->services_ = std::move(services);

  app->gtk_->app = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
  if (app->gtk_->app == nullptr) {
    return std::unexpected(std::string("cannot create the GTK application"));
  }
  g_signal_connect(app->gtk_->app, "activate", G_CALLBACK(&AppHandle::on_activate), app.get());

  for (auto& service : app->services_) service->setup(*app);
  return Application(std::move(app));
}

void AppHandle::on_activate(void*, void* self) {
  static_cast<AppHandle*>(self)->activate();
}

void AppHandle::activate() {
  for (const auto& config : context_.config.windows) {
    if (!config.create || window_) continue;  // one window: "main"
    auto window = Window::create(
        gtk_->app, config, start_url(context_.config), bridge_script(bridge_key_, bridge_origins_),
        bridge_pages(bridge_origins_),
        [this](JSCValue* value, WebKitScriptMessageReply* reply) { receive(value, reply); },
        [this] { forget_document(); });
    if (!window) {
      fatal_ = "cannot create the window " + config.label + ": " + window.error();
      g_application_quit(G_APPLICATION(gtk_->app));
      return;
    }
    window_ = std::move(*window);
  }
  if (setup_hook_) {
    if (auto done = setup_hook_(*this); !done) {
      fatal_ = "setup failed: " + done.error();
      g_application_quit(G_APPLICATION(gtk_->app));
    }
  }
}

void AppHandle::receive(void* js_value, void* script_message_reply) {
  auto* value = static_cast<JSCValue*>(js_value);
  auto* raw_reply = static_cast<WebKitScriptMessageReply*>(script_message_reply);
  // Any frame of any origin can post here: a message that is not ours is refused before its
  // text is taken out of the script engine.
  const BridgeKeys keys{bridge_key_,
                        document_keys_ ? document_keys_->message_key : std::string_view()};
  auto parsed = read_script_message(value, keys);
  if (!parsed && parsed.error() == MessageFault::WrongKey) return;  // not a bridge of ours

  ReplyHandle reply = hold_reply(raw_reply, value);
  Responder respond = settle_once([reply](Outcome outcome) {
    post_to_main([reply, outcome = std::move(outcome)] { send_reply(*reply, outcome); });
  });
  if (!parsed) {
    MessageFault fault = parsed.error();
    if (fault == MessageFault::NotJson && has_lone_surrogate(value)) {
      fault = MessageFault::LoneSurrogate;
    }
    respond(std::unexpected(Json(describe(fault))));
    return;
  }
  if (auto* open = std::get_if<OpenMessage>(&*parsed)) {
    // The document that just started: from now on only its keys count.
    document_keys_ = std::move(open->keys);
    respond(Json(nullptr));
    return;
  }

  auto& invoke = std::get<InvokeMessage>(*parsed);
  Caller caller;
  caller.window_label = window_ ? window_->config().label : std::string(kMainLabel);
  caller.webview_label = caller.window_label;
  caller.url = window_ ? window_->page_url() : std::string();
  caller.local = false;  // the shell serves no pages of its own
  router_->route(std::move(invoke.command), std::move(invoke.args), std::move(caller),
                 std::move(respond), shared_from_this());
}

void AppHandle::forget_document() {
  hub_->clear();
  document_keys_.reset();
}

void AppHandle::deliver_event(const std::string& event, const std::string& targets,
                              const std::string& payload) {
  if (!window_ || window_->closed() || !document_keys_) return;
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "token", "s", document_keys_->delivery_token.c_str());
  g_variant_dict_insert(&args, "event", "s", event.c_str());
  g_variant_dict_insert(&args, "targets", "s", targets.c_str());
  g_variant_dict_insert(&args, "payload", "s", payload.c_str());
  webkit_web_view_call_async_javascript_function(window_->view(), delivery_script_.c_str(), -1,
                                                 g_variant_dict_end(&args), nullptr, nullptr,
                                                 nullptr, nullptr, nullptr);
}

Application::~Application() {
  if (app_) {
    app_->window_.reset();
    app_->services_.clear();
  }
}

RunOutcome Application::run() {
  const int status = g_application_run(G_APPLICATION(app_->gtk_->app), 0, nullptr);
  RunOutcome outcome;
  outcome.exit_code = app_->exit_code_ != 0 ? app_->exit_code_ : status;
  outcome.restart = app_->restart_;
  outcome.fatal = app_->fatal_;
  if (!outcome.fatal.empty()) outcome.exit_code = 101;
  return outcome;
}

}  // namespace dossarim::shell
