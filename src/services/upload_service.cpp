/*
 * Implements the "upload" group. Each command reads a URL, a scope-checked file path and headers,
 * then runs one HTTP transfer on the settings' runner and answers through the responder. `upload`
 * streams an already opened file as the request body and returns the response text. `download`
 * writes the response into a hidden, randomly named file beside the target, flushes it to storage
 * and renames it over the target, removing the partial file on every failure after its creation.
 * The settings are shared read-only between the service and its queued tasks, and progress goes
 * out through the emitter tagged with the call's id.
 */
#include "services/upload_service.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <random>
#include <system_error>

#include "services/checked_path.hpp"
#include "services/service_args.hpp"

namespace dossarim::services {
namespace {

using Result = ServiceResult;

std::string errno_text(int err) {
  return std::generic_category().message(err);
}

// Response text for the page; ill-formed UTF-8 becomes U+FFFD.
std::string valid_utf8(std::string_view bytes) {
  // Passing the length means the input needs no terminator; a null result becomes an empty string.
  gchar* fixed = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
  std::string out = fixed ? fixed : "";
  g_free(fixed);
  return out;
}

struct Call {
  std::string url;
  CheckedPath file;
  HttpHeaders headers;
  Json id;
};

class UploadService : public Service {
 public:
  explicit UploadService(UploadServiceSettings settings)
      : s_(std::make_shared<const UploadServiceSettings>(std::move(settings))) {}
  std::string_view group() const override { return "upload"; }

  void handle(std::string_view name, const Request& request, Responder respond) override {
    using Handler = Result (*)(const UploadServiceSettings&, const Request&);
    // The handlers are static functions of the settings and the request, so a task needs no
    // service state.
    static const std::map<std::string_view, Handler> handlers = {
        {"download", &download},
        {"upload", &upload},
    };
    auto it = handlers.find(name);
    if (it == handlers.end()) {
      respond(std::unexpected(Json("unknown command " + std::string(name))));
      return;
    }
    // The task copies the request and holds its own reference to the settings, so both stay valid
    // after handle returns or the service is destroyed.
    run_or_refuse(s_->run, respond,
                  [settings = s_, handler = it->second, request, respond]() mutable {
                    respond_with(respond, [&] { return handler(*settings, request); });
                  });
  }

 private:
  // The URL, checked file path, headers and progress id of a call.
  static std::expected<Call, std::string> read_call(const UploadServiceSettings& s,
                                                    const Request& r) {
    auto url = args::text(r.args, "url");
    if (!url) return std::unexpected(url.error());
    auto path = args::text(r.args, "filePath");
    if (!path) return std::unexpected(path.error());
    auto headers = args::headers(r.args, "headers");
    if (!headers) return std::unexpected(headers.error());
    // The call's own scopes are copied and the service's file scope is appended to both the allow
    // and deny lists, so check_path judges against the joined lists.
    CallScopes scopes = r.scopes;
    scopes.allow.insert(scopes.allow.end(), s.file_scope.allow.begin(), s.file_scope.allow.end());
    scopes.deny.insert(scopes.deny.end(), s.file_scope.deny.begin(), s.file_scope.deny.end());
    auto file = check_path(scopes, s.folders, *path, nullptr);
    if (!file) return std::unexpected(file.error());
    // A call without "id" still gets progress events, with "id": null.
    Json id = r.args.contains("id") ? r.args["id"] : Json(nullptr);
    return Call{*url, std::move(*file), std::move(*headers), std::move(id)};
  }

  static ProgressReport reporter(const UploadServiceSettings& s, std::string_view event,
                                 const Json& id) {
    // Without an emitter no progress callback is installed, and the transfer reports nothing.
    if (!s.emit) return {};
    // An unknown total is sent as 0; `chunk` and `done` map to the per-event and running byte
    // counts.
    return [emit = s.emit, event, id](const TransferProgress& p) {
      emit(event, Json{{"id", id},
                       {"progress", p.chunk},
                       {"progressTotal", p.done},
                       {"total", p.total.value_or(0)}});
    };
  }

  static std::string failure(std::string_view what, const Call& c, int err) {
    if (err == ELOOP) return "forbidden path: " + c.file.given;  // a link appeared after the check
    return std::string(what) + " " + c.file.given + ": " + errno_text(err);
  }

  static Result upload(const UploadServiceSettings& s, const Request& r) {
    auto call = read_call(s, r);
    if (!call) return std::unexpected(call.error());
    auto method = args::optional_text(r.args, "method");
    if (!method) return std::unexpected(method.error());
    // The method defaults to POST, and any other verb is refused before the file is opened.
    const std::string verb = method->value_or("POST");
    if (verb != "POST" && verb != "PUT")
      return std::unexpected("argument `method` must be POST or PUT");

    auto fd = open_for_read(call->file.resolved);
    if (!fd) return std::unexpected(failure("cannot open", *call, fd.error()));
    struct stat st {};
    // The size comes from the open descriptor, so it describes the file actually sent rather than
    // a fresh lookup of the path.
    if (::fstat(fd->get(), &st) != 0) return std::unexpected(failure("cannot open", *call, errno));

    HttpExchange exchange;
    exchange.method = verb;
    exchange.url = call->url;
    exchange.headers = call->headers;
    // The file is sent as it is, not as a form, unless the page names another type.
    if (std::ranges::none_of(exchange.headers, [](const auto& header) {
          return g_ascii_strcasecmp(header.first.c_str(), "Content-Type") == 0;
        })) {
      exchange.headers.emplace_back("Content-Type", "application/octet-stream");
    }
    exchange.body_fd = fd->get();
    exchange.body_size = static_cast<std::uint64_t>(st.st_size);
    exchange.progress = reporter(s, kUploadProgressEvent, call->id);
    auto response = http_transfer(s.transfer, exchange);
    if (!response) return std::unexpected(response.error());
    // A status outside 200–299 is an error naming only the URL's origin plus the response text.
    if (response->status < 200 || response->status >= 300) {
      return std::unexpected(url_origin(call->url) + " answered with status " +
                             std::to_string(response->status) + ": " + valid_utf8(response->body));
    }
    return valid_utf8(response->body);
  }

  static Result download(const UploadServiceSettings& s, const Request& r) {
    auto call = read_call(s, r);
    if (!call) return std::unexpected(call.error());
    auto body = args::optional_text(r.args, "body");
    if (!body) return std::unexpected(body.error());

    // Later creates and renames are relative to this directory descriptor and final name, so they
    // act on the directory that was checked.
    auto place = place_of(call->file.resolved);
    if (!place) return std::unexpected(failure("cannot write", *call, place.error()));
    // The file is written under a fresh name beside its place and renamed there at the end.
    std::string temp_name;
    UniqueFd fd;
    std::random_device random;
    // Up to 16 random names are tried. O_EXCL fails with EEXIST on a collision, which retries; any
    // other error ends the call, and O_NOFOLLOW refuses a link at that name.
    for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
      temp_name = "." + place->name + ".part-" + std::to_string(random());
      fd.reset(::openat(place->dir.get(), temp_name.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
      if (!fd && errno != EEXIST) return std::unexpected(failure("cannot write", *call, errno));
    }
    // All 16 attempts collided, so this is reported as EEXIST.
    if (!fd) return std::unexpected(failure("cannot write", *call, EEXIST));
    // The descriptor is closed first, then the partial file is unlinked; every failure path after
    // creation calls this.
    auto remove_temp = [&] {
      fd.reset();
      ::unlinkat(place->dir.get(), temp_name.c_str(), 0);
    };

    HttpExchange exchange;
    exchange.url = call->url;
    exchange.headers = call->headers;
    // Each received piece goes straight to the temporary file; a failed write ends the transfer
    // with the write error text.
    exchange.sink = [&](std::string_view piece) -> std::expected<void, std::string> {
      if (auto ok = write_all(fd.get(), piece); !ok) {
        return std::unexpected(failure("cannot write", *call, ok.error()));
      }
      return {};
    };
    exchange.progress = reporter(s, kDownloadProgressEvent, call->id);
    // A request body makes the download a POST, sent from a pipe-free temporary file.
    UniqueFd body_fd;
    // A present body, even an empty one, makes the request a POST; for example body "" sends a
    // POST with body_size 0.
    if (*body) {
      // A memfd gives a seekable descriptor of known size; it is rewound so the transfer reads the
      // body from its start.
      body_fd.reset(::memfd_create("download-body", MFD_CLOEXEC));
      if (!body_fd || !write_all(body_fd.get(), **body) ||
          ::lseek(body_fd.get(), 0, SEEK_SET) != 0) {
        remove_temp();
        return std::unexpected(std::string("cannot prepare the request body"));
      }
      exchange.method = "POST";
      exchange.body_fd = body_fd.get();
      exchange.body_size = (*body)->size();
    }
    auto response = http_transfer(s.transfer, exchange);
    if (!response) {
      remove_temp();
      return std::unexpected(response.error());
    }
    if (response->status < 200 || response->status >= 300) {
      remove_temp();
      return std::unexpected(url_origin(call->url) + " answered with status " +
                             std::to_string(response->status));
    }
    // The data reaches storage before the rename makes it visible under the final name.
    if (::fsync(fd.get()) != 0) {
      const int err = errno;
      remove_temp();
      return std::unexpected(failure("cannot write", *call, err));
    }
    // The descriptor is closed before renaming, so no writer remains on the finished file.
    fd.reset();
    if (::renameat(place->dir.get(), temp_name.c_str(), place->dir.get(), place->name.c_str()) !=
        0) {
      // errno is saved before unlinkat can overwrite it, and the temporary file is then removed.
      const int err = errno;
      ::unlinkat(place->dir.get(), temp_name.c_str(), 0);
      return std::unexpected(failure("cannot write", *call, err));
    }
    // A successful download answers null.
    return nullptr;
  }

  std::shared_ptr<const UploadServiceSettings> s_;
};

}  // namespace

// The global scope's allow and deny lists are copied unchanged.
CallScopes file_scope_of(const Scope& fs_global) {
  CallScopes scopes;
  scopes.allow.assign(fs_global.allow.begin(), fs_global.allow.end());
  scopes.deny.assign(fs_global.deny.begin(), fs_global.deny.end());
  return scopes;
}

CallScopes file_scope_of(const ResolvedPolicy& policy) {
  // A policy without an "fs" entry gives empty scopes.
  if (auto it = policy.global_scopes.find("fs"); it != policy.global_scopes.end()) {
    return file_scope_of(it->second);
  }
  return {};
}

std::unique_ptr<Service> make_upload_service(UploadServiceSettings settings) {
  // An empty runner is replaced by the default, so handle always has somewhere to run tasks.
  if (!settings.run) settings.run = run_on_new_thread;
  return std::make_unique<UploadService>(std::move(settings));
}

}  // namespace dossarim::services
