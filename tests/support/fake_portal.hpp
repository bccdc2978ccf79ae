#pragma once

// A fake CITIUS portal for tests: a real HTTPS server on 127.0.0.1 with a certificate
// authority made at start-up, so the portal client talks TLS exactly as it does in the field.
//
//   testing_support::FakePortal portal;
//   portal.on("GET", "/habilus/x.aspx", testing_support::Reply{.body = "<p>hi</p>"});
//   auto client = citius::CitiusClient::create(portal.client_settings());
//   auto page = (*client)->get_text("/habilus/x.aspx");
//   EXPECT_EQ(portal.requests_to("/habilus/x.aspx").size(), 1u);
//
// Routes: a request is answered by the route whose method and target (path with query, as
// sent) match exactly; failing that, by the route whose method and path (without query)
// match; failing that, with 404 and the body "no route". Every request is recorded, in
// arrival order, before it is answered. Handlers run on server threads.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "citius/client.hpp"
#include "support/temp_dir.hpp"

namespace testing_support {

// One request as the fake portal received it.
struct RecordedRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // path with query, exactly as sent ("/a/b.aspx?ID=1")
  std::string path;    // target up to the first "?", not decoded
  std::string body;    // as received (before any form decoding)
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::map<std::string, std::string> cookies;                // parsed from the Cookie header
  int remote_port = 0;      // the client's TCP port: requests on one kept-alive connection share it
  bool plain_http = false;  // arrived at the plain-http listener (plain_http_origin)

  // Value of the first header with this name, compared without letter case; absent when none.
  std::optional<std::string> header(std::string_view name) const;
  // Value of a cookie the request carried; absent when it carried none of that name.
  std::optional<std::string> cookie(std::string_view name) const;
};

// How the fake portal answers one request.
struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "text/html; charset=utf-8";
  // Extra response headers, in order; the same name may repeat (Set-Cookie, ...).
  std::vector<std::pair<std::string, std::string>> headers;
  bool gzip = false;                   // send the body gzip-encoded with "Content-Encoding: gzip"
  std::chrono::milliseconds delay{0};  // answer this long after the request arrived
  bool hang = false;                   // never answer; released only when the portal shuts down
  // Answer only once the test calls FakePortal::release_held() (or the portal shuts down):
  // the test looks at what the client has done while this request waits.
  bool held = false;
  // Send the status line and headers, then close the connection before any body byte: a
  // transport failure at once, with no timeout to wait for (the body is ignored).
  bool cut_off = false;
  // Send the headers promising the whole body (gzip-encoded when `gzip` is set), then only
  // this many of its bytes, then close the connection: a body lost midway.
  std::optional<std::size_t> cut_body_after;
  // With `gzip`: the encoded body loses its second half but is sent as a complete answer
  // (its length matches what is sent), so only the decoding can notice.
  bool truncate_gzip = false;
  // Send the headers promising the whole body, then this many of its bytes, then nothing more
  // until the portal shuts down: a body that stops coming midway.
  std::optional<std::size_t> stall_body_after;
  // Send headers promising this many body bytes (say, far more than the body has), then the
  // body, then close the connection: a length announced but never delivered.
  std::optional<std::size_t> announce_length;
  // Send the body in chunks, without a Content-Length: its length is known only at its end.
  bool chunked = false;

  // A redirect as IIS sends it: the Location header and the "Object moved" HTML page that
  // ASP.NET writes as the body of every redirect.
  static Reply redirect(std::string location, int status = 302);
  // A 200 page with the given HTML body.
  static Reply html(std::string body, int status = 200);
  // Adds a Set-Cookie header, e.g. "name=value; path=/"; returns *this for chaining.
  Reply& set_cookie(std::string line);
  // Adds any header; returns *this for chaining.
  Reply& header(std::string name, std::string value);
};

// `text` as it may stand in HTML, as text or in a double-quoted attribute value.
std::string html_escape(std::string_view text);

// `data` gzip-encoded (one member), as a Reply with `gzip` sends it.
std::string gzip(std::string_view data);

using Handler = std::function<Reply(const RecordedRequest&)>;

// The server. Starts listening in the constructor, stops (promptly, even with hanging
// replies outstanding) in the destructor. Create the client after the portal so that the
// client, and its open connections, go first.
class FakePortal {
 public:
  FakePortal();
  ~FakePortal();
  FakePortal(const FakePortal&) = delete;
  FakePortal& operator=(const FakePortal&) = delete;

  // "https://127.0.0.1:PORT".
  std::string origin() const;
  // The port the server listens on.
  int port() const { return port_; }
  // PEM file of the throwaway certificate authority that signed the server certificate.
  std::string ca_file() const;
  // "http://127.0.0.1:PORT": a plain-http listener, started on first use, that answers from
  // the same routes and records its requests with the others (`plain_http` set).
  std::string plain_http_origin();
  // Settings that point a CitiusClient at this portal and trust its certificate authority.
  citius::ClientSettings client_settings(
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Answers method + target (or method + path when the target has no query) with a fixed reply.
  void on(std::string method, std::string target, Reply reply);
  // Answers with whatever the handler returns for each request (runs on a server thread).
  void on(std::string method, std::string target, Handler handler);
  // Every answer from now on is sent this much later, counted from its request's arrival
  // (benchmarks: a portal whose every request takes a known time, its own work included).
  void delay_every_reply(std::chrono::milliseconds extra);
  // Answers successive requests with successive replies; the last one repeats.
  void on_sequence(std::string method, std::string target, std::vector<Reply> replies);

  // Waits at most `limit` until a reply marked `held` is being held; whether one is.
  bool wait_until_held(std::chrono::milliseconds limit);
  // Lets every reply held so far go (later ones are held again).
  void release_held();

  // Every request so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  // The requests whose path (target without query) equals `path`.
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  // Forgets the recorded requests (routes stay).
  void clear_requests();
  // Number of distinct TCP connections seen (distinct client ports), since start.
  std::size_t connection_count() const;

 private:
  struct Server;
  Reply answer(const RecordedRequest& request);
  void record(const RecordedRequest& request);
  // Waits until the reply's delay, counted from the request's arrival, has passed.
  void wait_as_told(const Reply& reply, std::chrono::steady_clock::time_point arrived);
  // Waits until the portal shuts down.
  void wait_for_shutdown();

  TempDir dir_;
  std::string ca_file_;
  int port_ = 0;

  std::mutex plain_mutex_;
  mutable std::mutex mutex_;
  std::condition_variable stopping_cv_;
  bool stopping_ = false;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  std::vector<RecordedRequest> requests_;
  std::vector<int> ports_seen_;
  std::chrono::milliseconds extra_delay_{0};
  std::size_t held_now_ = 0;        // replies being held
  std::size_t release_rounds_ = 0;  // calls of release_held() so far

  std::unique_ptr<Server> server_;
  std::thread thread_;
};

// ---------------------------------------------------------------------------------------
// Pages shaped like the portal's, for sign-in tests and for tests that need a session.

// The portal's sign-in cookie value handed out by serve_signed_in_portal.
inline constexpr std::string_view kSessionCookieValue = "F0A1B2C3D4E5SESSIONTOKEN";

// What the sign-in page shows.
struct LoginPage {
  std::string viewstate = "/wEPDwUKMTY1NDU2MTA1MmRk+Zx/Q9k=";
  std::string viewstate_generator = "C2EE9ABB";
  std::string event_validation = "/wEdAAR+u3cJc2eR0Pp1kXvYjA==";
  std::string error;     // text of the <span id="lblError">; empty shows an empty span
  bool captcha = false;  // adds a visible txtCaptcha input and a Captcha image
};

// An ASP.NET sign-in page: form with __EVENTTARGET, __EVENTARGUMENT, __VIEWSTATE,
// __VIEWSTATEGENERATOR, __EVENTVALIDATION, txtUserName, txtUserPass, the ImBtnLogin image
// button and the lblError span.
std::string login_page_html(const LoginPage& page = {});

// A signed-in start page (the Entrada page), with a menu link to the Processos tree.
std::string entrada_page_html();

// Routes a portal that signs in any user name and password:
//   GET  citius::kLoginPath   -> login_page_html() plus an "ASP.NET_SessionId" cookie
//   POST citius::kLoginPath   -> 302 to citius::kEntradaPath, setting
//                                "BB190A91-FCC5-45e5-A6AB-64FE138EE987=<kSessionCookieValue>;
//                                path=/"
//   GET  citius::kEntradaPath -> entrada_page_html() when the request carries the sign-in
//                                cookie, otherwise 302 to citius::kLoginPath
// Routes added afterwards with on(...) replace these for the same method and target.
void serve_signed_in_portal(FakePortal& portal);

}  // namespace testing_support
