#include "support/fake_portal.hpp"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace testing_support {

namespace {

// ---- Throwaway certificate authority --------------------------------------------------

struct X509Free {
  // Deleters for unique_ptr, so each OpenSSL object is freed on every path, including when check()
  // throws halfway through building a certificate.
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct ExtFree {
  void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Turns any failed OpenSSL step into an exception naming that step, so construction fails at once.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("fake portal certificate: ") + what);
}

// A fresh P-256 key on each call; the authority and the server each get their own.
PkeyPtr make_key() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EVP_EC_gen");
  return key;
}

// The context names issuer and subject so that values such as "hash" and "keyid:always" are
// computed from the right certificates; with no config database set, value strings are used as
// written.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  // X509_add_ext stores a copy, so the extension made here is freed when this function returns.
  std::unique_ptr<X509_EXTENSION, ExtFree> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  check(ext != nullptr, "X509V3_EXT_conf_nid");
  check(X509_add_ext(cert, ext.get(), -1) == 1, "X509_add_ext");
}

// With no issuer, a self-signed authority; otherwise a server certificate signed with issuer_key.
X509Ptr make_certificate(const char* common_name, long serial, EVP_PKEY* key, X509* issuer,
                         EVP_PKEY* issuer_key) {
  X509Ptr cert(X509_new());
  check(cert != nullptr, "X509_new");
  // Version field 2 means X.509 v3, because the numbering starts at zero.
  check(X509_set_version(cert.get(), 2) == 1, "X509_set_version");
  check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial) == 1, "serial");
  // Valid from one hour back to 7 * 24 * 3600 = 604800 seconds (one week) ahead.
  check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr, "notBefore");
  check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600) != nullptr, "notAfter");
  check(X509_set_pubkey(cert.get(), key) == 1, "X509_set_pubkey");
  X509_NAME* name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                                   0) == 1,
        "subject");
  // A self-signed certificate is its own issuer: its issuer name is its own subject, and its
  // extensions are computed against itself.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1, "issuer");
  // CA:TRUE and keyCertSign let a client accept it as a trust anchor; the subject key identifier
  // is what the server certificate's authority key identifier points to.
  if (issuer == nullptr) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  // For the authority, issuer_key is its own key.
  check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

// BIO_get_mem_data points into the BIO's own buffer, so the text is copied into the string before
// the BIO is freed.
std::string to_pem(X509* cert) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  check(bio != nullptr, "BIO_new");
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM_write_bio_X509");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  check(size > 0 && data != nullptr, "BIO_get_mem_data");
  return std::string(data, static_cast<std::size_t>(size));
}

// ---- Request and reply helpers --------------------------------------------------------

bool iequals(std::string_view a, std::string_view b) {
  // The four-iterator std::equal also compares lengths: "Cookie" equals "cookie" but not
  // "Cookies". Each char is cast to unsigned char because std::tolower is undefined for negative
  // values.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// Strips only spaces and tabs, from both ends.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "a=1; b = 2 ;c" gives {a: "1", b: "2", c: ""}. emplace keeps the first value of a repeated name,
// so "a=1; a=2" gives a = "1". Empty items such as ";;" are skipped.
std::map<std::string, std::string> parse_cookie_header(std::string_view line) {
  std::map<std::string, std::string> cookies;
  while (!line.empty()) {
    auto end = line.find(';');
    std::string_view item = trim_blanks(line.substr(0, end));
    // The rest of the line is taken before the empty-item continue, so an empty item cannot loop
    // forever.
    line = end == std::string_view::npos ? std::string_view{} : line.substr(end + 1);
    auto eq = item.find('=');
    if (item.empty()) continue;
    if (eq == std::string_view::npos) {
      cookies.emplace(std::string(item), "");
    } else {
      cookies.emplace(std::string(trim_blanks(item.substr(0, eq))),
                      std::string(trim_blanks(item.substr(eq + 1))));
    }
  }
  return cookies;
}

// find returns npos when there is no '?', and substr then keeps the whole target as the path.
RecordedRequest to_record(const httplib::Request& req) {
  RecordedRequest r;
  r.method = req.method;
  r.target = req.target;
  r.path = req.target.substr(0, req.target.find('?'));
  r.body = req.body;
  for (const auto& [name, value] : req.headers) r.headers.emplace_back(name, value);
  // Only the first Cookie header that header() finds is parsed.
  if (auto cookie = r.header("Cookie")) r.cookies = parse_cookie_header(*cookie);
  r.remote_port = req.remote_port;
  return r;
}

}  // namespace

// Goes byte by byte, so no entity is escaped twice: "a<b&\"" gives "a&lt;b&amp;&quot;". The single
// quote is left as it is, so the result suits double-quoted attributes and text.
std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// One deflate call with Z_FINISH at the fastest level. The output room is deflateBound plus a
// 32-byte margin, so the whole stream fits in one call; if it does not reach Z_STREAM_END, an
// exception is thrown.
std::string gzip(std::string_view data) {
  z_stream zs{};
  // 15 window bits + 16 selects the gzip wrapper.
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("fake portal: deflateInit2 failed");
  }
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  // The stream is freed before the result is checked, so a failure does not leak it.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("fake portal: deflate failed");
  // total_out is the number of bytes written; the unused room is cut off.
  out.resize(zs.total_out);
  return out;
}

// ---- RecordedRequest, Reply -----------------------------------------------------------

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  // Linear scan with letter case ignored; the first match wins.
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

// Exact, case-sensitive lookup in the parsed map.
std::optional<std::string> RecordedRequest::cookie(std::string_view name) const {
  auto it = cookies.find(std::string(name));
  if (it == cookies.end()) return std::nullopt;
  return it->second;
}

// The body is built from location before the move into the header empties it. The href gets the
// escaped value and the header the raw one.
Reply Reply::redirect(std::string location, int status) {
  Reply reply;
  reply.status = status;
  reply.body =
      "<html><head><title>Object moved</title></head><body><h2>Object moved to <a href=\"" +
      html_escape(location) + "\">here</a>.</h2></body></html>";
  reply.headers.emplace_back("Location", std::move(location));
  return reply;
}

// content_type keeps its default.
Reply Reply::html(std::string body, int status) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

// Appends; it never replaces, so each call adds another Set-Cookie line.
Reply& Reply::set_cookie(std::string line) {
  return header("Set-Cookie", std::move(line));
}

// Returns *this, so calls chain even on a temporary from redirect() or html() before the reply is
// copied into a route.
Reply& Reply::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// ---- FakePortal -----------------------------------------------------------------------

struct FakePortal::Server {
  // Serves TLS with the server certificate and key passed to the constructor.
  httplib::SSLServer http;
  // The plain-http listener, made on first use.
  std::unique_ptr<httplib::Server> plain;
  std::thread plain_thread;
  // 0 until plain_http_origin() binds the listener.
  int plain_port = 0;
  Server(X509* cert, EVP_PKEY* key) : http(cert, key) {}

  // Routes every method and path of `server` to the portal. (The server reads the body
  // before calling the handler.)
  static void route_everything(FakePortal& portal, httplib::Server& server, bool plain_http) {
    // The portal is captured by reference; the destructor joins both server threads, so no handler
    // outlives it.
    auto handler = [&portal, plain_http](const httplib::Request& req, httplib::Response& res) {
      serve(portal, req, res, plain_http);
    };
    // The regex ".*" matches every path, for each of the six methods registered.
    const char* any = ".*";
    server.Get(any, handler);
    server.Post(any, handler);
    server.Put(any, handler);
    server.Patch(any, handler);
    server.Delete(any, handler);
    server.Options(any, handler);
  }

  static void serve(FakePortal& portal, const httplib::Request& req, httplib::Response& res,
                    bool plain_http) {
    // A reply's wait counts from the request's arrival: the time this server takes to record
    // the request and build its answer is part of the wait, as a remote portal's own work is
    // part of its answer time.
    const auto arrived = std::chrono::steady_clock::now();
    // The request is recorded before a handler runs, so a test waiting on a held reply already
    // sees it in requests().
    RecordedRequest recorded = to_record(req);
    recorded.plain_http = plain_http;
    portal.record(recorded);
    // The server library would gzip text answers on its own when the client accepts
    // gzip; compression here is the reply's choice alone, so that header is dropped
    // after the request was recorded. (The request object is not const in the server.)
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    Reply reply = portal.answer(recorded);
    prepare(portal, reply, res);
    // Returns only once any hold, hang or delay is over; the library sends the prepared response
    // after that.
    portal.wait_as_told(reply, arrived);
  }

  // Fills the response as the reply says, so that only sending it is left after the wait.
  static void prepare(FakePortal& portal, Reply& reply, httplib::Response& res) {
    // The branches are tried in order, and the first match wins: announce_length, chunked,
    // cut_off, cut_body_after, stall_body_after, gzip, plain. gzip is therefore ignored with
    // announce_length, chunked or stall_body_after.
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    if (reply.announce_length) {
      // The body moves into a shared_ptr because the provider runs after this function returns;
      // the provider's captured copy keeps it alive.
      auto body = std::make_shared<std::string>(std::move(reply.body));
      res.set_content_provider(
          *reply.announce_length, reply.content_type,
          [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            // With 1000 announced and a 10-byte body, the provider writes 10 bytes; at offset 10
            // it returns false and the connection closes with 990 bytes missing.
            if (offset >= body->size()) return false;
            return sink.write(body->data() + offset, std::min(length, body->size() - offset));
          });
    } else if (reply.chunked) {
      auto body = std::make_shared<std::string>(std::move(reply.body));
      res.set_chunked_content_provider(
          reply.content_type, [body](std::size_t offset, httplib::DataSink& sink) {
            // At most 16 KiB per call: a 40 KiB body goes as 16, 16 and 8 KiB, then done() ends
            // the chunk stream.
            constexpr std::size_t kChunk = 16 * 1024;
            if (offset >= body->size()) {
              sink.done();
              return true;
            }
            return sink.write(body->data() + offset, std::min(kChunk, body->size() - offset));
          });
    } else if (reply.cut_off) {
      // Promises a body, then the provider refuses and the server drops the connection.
      res.set_content_provider(1024, reply.content_type,
                               [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
    } else if (reply.cut_body_after) {
      // The body is encoded before the cut, so the cut counts encoded bytes while Content-Length
      // gives the full encoded size: with 500 encoded bytes and a cut at 100, 100 bytes are sent,
      // then the connection closes.
      auto body = std::make_shared<std::string>(reply.gzip ? gzip(reply.body) : reply.body);
      if (reply.gzip) res.set_header("Content-Encoding", "gzip");
      // The cut is clamped to the body size, so a cut past the end sends the whole body.
      const std::size_t cut = std::min(*reply.cut_body_after, body->size());
      // The provider writes up to the cut, then refuses, and the server drops the connection.
      res.set_content_provider(
          body->size(), reply.content_type,
          [body, cut](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            if (offset >= cut) return false;
            return sink.write(body->data() + offset, std::min(length, cut - offset));
          });
    } else if (reply.stall_body_after) {
      auto body = std::make_shared<std::string>(std::move(reply.body));
      // The body is sent unencoded here even when gzip is set. Past the stall, the server thread
      // blocks until the destructor sets stopping_.
      const std::size_t stall = std::min(*reply.stall_body_after, body->size());
      // The provider writes up to the stall, then waits for the shutdown and drops the
      // connection.
      res.set_content_provider(
          body->size(), reply.content_type,
          [&portal, body, stall](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            if (offset < stall) {
              return sink.write(body->data() + offset, std::min(length, stall - offset));
            }
            portal.wait_for_shutdown();
            return false;
          });
    } else if (reply.gzip) {
      std::string encoded = gzip(reply.body);
      // Halving the encoded data, say 200 bytes to 100, also sets Content-Length to 100, so the
      // answer is complete and only decoding fails.
      if (reply.truncate_gzip) encoded.resize(encoded.size() / 2);
      res.set_header("Content-Encoding", "gzip");
      res.set_content(encoded, reply.content_type);
    } else if (!reply.body.empty() || reply.status < 300 || reply.status >= 400) {
      res.set_content(std::string(), reply.content_type);
      res.body = std::move(reply.body);  // not copied: documents of many megabytes pass here
    }
  }
};

// Starts `server`'s accept loop on `thread` and waits until it runs: stop() is ignored until
// then, so a server destroyed at once would never stop.
template <typename ServerType>
void start_listening(ServerType& server, std::thread& thread) {
  // The flag ends the wait if listen_after_bind returns at once, as it does when it fails;
  // otherwise the loop polls every millisecond until is_running(). The server must already be
  // bound.
  auto loop_ended = std::make_shared<std::atomic<bool>>(false);
  thread = std::thread([&server, loop_ended] {
    server.listen_after_bind();
    *loop_ended = true;
  });
  while (!server.is_running() && !*loop_ended) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// SIGPIPE is ignored for the whole process, and stays so after the portal is gone.
FakePortal::FakePortal() {
  // A client that gives up (timeout) leaves the server writing to a closed socket; the
  // write must fail, not kill the test with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);

  PkeyPtr ca_key = make_key();
  X509Ptr ca = make_certificate("Dossarim test CA", 1, ca_key.get(), nullptr, ca_key.get());
  PkeyPtr server_key = make_key();
  // The authority has serial 1 and the server certificate serial 2, signed with the authority's
  // key.
  X509Ptr server_cert = make_certificate("127.0.0.1", 2, server_key.get(), ca.get(), ca_key.get());

  ca_file_ = (dir_.path() / "ca.pem").string();
  {
    std::ofstream out(ca_file_, std::ios::binary);
    out << to_pem(ca.get());
    // The flush is checked so that a failed write throws here. The inner scope closes the file
    // before the server starts.
    if (!out.flush()) throw std::runtime_error("fake portal: cannot write " + ca_file_);
  }

  server_ = std::make_unique<Server>(server_cert.get(), server_key.get());
  if (!server_->http.is_valid()) throw std::runtime_error("fake portal: SSL server not valid");
  // Up to 100000 requests per connection, with a 2-second idle limit; connection_count() relies on
  // requests over one kept-alive connection sharing a port.
  server_->http.set_keep_alive_max_count(100000);
  server_->http.set_keep_alive_timeout(2);
  Server::route_everything(*this, server_->http, false);
  server_->http.set_tcp_nodelay(true);  // no delayed-ACK stalls between small answers
  // Picks a free port on the loopback address; a value of 0 or below means no port was bound.
  port_ = server_->http.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake portal: cannot bind 127.0.0.1");
  // The socket already listens; connections made before the loop starts just queue.
  start_listening(server_->http, thread_);
}

FakePortal::~FakePortal() {
  {
    // stopping_ is set and waiters are woken before stop() and join(). Threads blocked in held,
    // hanging, stalled or delayed replies must return first, or the join would never finish.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopping_cv_.notify_all();
  server_->http.stop();
  if (thread_.joinable()) thread_.join();
  if (server_->plain) server_->plain->stop();
  if (server_->plain_thread.joinable()) server_->plain_thread.join();
}

std::string FakePortal::plain_http_origin() {
  // plain_mutex_ makes two concurrent first calls create a single listener; later calls reuse its
  // port.
  std::lock_guard lock(plain_mutex_);
  if (!server_->plain) {
    server_->plain = std::make_unique<httplib::Server>();
    Server::route_everything(*this, *server_->plain, true);
    server_->plain_port = server_->plain->bind_to_any_port("127.0.0.1");
    if (server_->plain_port <= 0) throw std::runtime_error("fake portal: cannot bind plain http");
    start_listening(*server_->plain, server_->plain_thread);
  }
  return "http://127.0.0.1:" + std::to_string(server_->plain_port);
}

std::string FakePortal::origin() const {
  return "https://127.0.0.1:" + std::to_string(port_);
}

std::string FakePortal::ca_file() const {
  return ca_file_;
}

citius::ClientSettings FakePortal::client_settings(std::chrono::milliseconds timeout) const {
  // Only the origin, the timeout and the extra CA file are set; every other setting keeps its
  // default.
  citius::ClientSettings settings;
  settings.portal_origin = origin();
  settings.timeout = timeout;
  settings.extra_ca_file = ca_file_;
  return settings;
}

void FakePortal::on(std::string method, std::string target, Reply reply) {
  // Each request gets its own copy of the same fixed reply.
  on(std::move(method), std::move(target),
     Handler([reply = std::move(reply)](const RecordedRequest&) { return reply; }));
}

void FakePortal::on(std::string method, std::string target, Handler handler) {
  std::lock_guard lock(mutex_);
  // Keyed by exact method and target, case-sensitive; a later on() with the same key replaces the
  // earlier handler.
  routes_[{std::move(method), std::move(target)}] = std::move(handler);
}

void FakePortal::on_sequence(std::string method, std::string target, std::vector<Reply> replies) {
  if (replies.empty()) throw std::invalid_argument("on_sequence needs at least one reply");
  // The counter has its own mutex because handlers run on several server threads at once.
  auto state = std::make_shared<std::pair<std::mutex, std::size_t>>();
  on(std::move(method), std::move(target),
     Handler([state, replies = std::move(replies)](const RecordedRequest&) {
       std::lock_guard lock(state->first);
       // With 3 replies, requests 1 to 5 get replies 0, 1, 2, 2, 2; the counter keeps growing but
       // the index is clamped.
       std::size_t index = std::min(state->second, replies.size() - 1);
       ++state->second;
       return replies[index];
     }));
}

Reply FakePortal::answer(const RecordedRequest& request) {
  // The handler is copied out under the lock and called without it, so a handler may call the
  // portal (requests(), say) without deadlocking, and a slow handler does not block recording.
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    auto it = routes_.find({request.method, request.target});
    // A route for "/a.aspx" answers "/a.aspx?ID=1" unless a route exists for that full target.
    if (it == routes_.end()) it = routes_.find({request.method, request.path});
    if (it != routes_.end()) handler = it->second;
  }
  if (!handler) {
    Reply reply;
    reply.status = 404;
    reply.body = "no route";
    reply.content_type = "text/plain";
    return reply;
  }
  return handler(request);
}

void FakePortal::record(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(request);
  // Linear scan; a port seen again, even on a later connection, is counted once.
  if (std::find(ports_seen_.begin(), ports_seen_.end(), request.remote_port) == ports_seen_.end()) {
    ports_seen_.push_back(request.remote_port);
  }
}

void FakePortal::wait_as_told(const Reply& reply, std::chrono::steady_clock::time_point arrived) {
  std::unique_lock lock(mutex_);
  if (reply.held) {
    // The round is noted on entry: a release_held() call after that frees this request, while a
    // request arriving after the release notes the new round and is held again.
    const std::size_t round = release_rounds_;
    ++held_now_;
    // Wakes wait_until_held(), which waits on the same condition variable.
    stopping_cv_.notify_all();
    stopping_cv_.wait(lock, [&] { return stopping_ || release_rounds_ != round; });
    --held_now_;
  }
  // extra_delay_ is read under the lock and added to every reply's own delay.
  const auto delay = reply.delay + extra_delay_;
  if (reply.hang) {
    // Only shutdown ends a hang.
    stopping_cv_.wait(lock, [this] { return stopping_; });
  } else if (delay.count() > 0) {
    // The last moment is waited for awake: a thread woken from a timed sleep runs up to about
    // 0.1 ms late on a virtual machine, which a benchmark would count against the client.
    constexpr auto kAwake = std::chrono::microseconds(200);
    // For a 50 ms delay, the thread sleeps until arrival plus 49.8 ms, then spins for the last 0.2
    // ms. If recording and answering already took longer than the delay, due is past and the wait
    // returns at once.
    const auto due = arrived + delay;
    if (stopping_cv_.wait_until(lock, due - kAwake, [this] { return stopping_; })) return;
    // The lock is released before spinning, so other server threads and the test can use the
    // portal meanwhile.
    lock.unlock();
    while (std::chrono::steady_clock::now() < due) {
    }
  }
}

bool FakePortal::wait_until_held(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Does not take the held reply; it only reports that one is being held.
  return stopping_cv_.wait_for(lock, limit, [this] { return held_now_ > 0; });
}

void FakePortal::release_held() {
  {
    std::lock_guard lock(mutex_);
    // Notifying after the unlock wakes the held waiters, which then check release_rounds_ under
    // the lock.
    ++release_rounds_;
  }
  stopping_cv_.notify_all();
}

void FakePortal::wait_for_shutdown() {
  std::unique_lock lock(mutex_);
  // Used by stalled bodies: blocks a server thread until the destructor sets stopping_.
  stopping_cv_.wait(lock, [this] { return stopping_; });
}

void FakePortal::delay_every_reply(std::chrono::milliseconds extra) {
  std::lock_guard lock(mutex_);
  // Replaces any earlier value, and 0 turns it off; it applies to replies whose wait starts after
  // this call.
  extra_delay_ = extra;
}

std::vector<RecordedRequest> FakePortal::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> FakePortal::requests_to(std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    // Exact match on the undecoded path.
    if (r.path == path) out.push_back(r);
  }
  return out;
}

void FakePortal::clear_requests() {
  std::lock_guard lock(mutex_);
  // ports_seen_ is kept, so connection_count() still counts from start.
  requests_.clear();
}

std::size_t FakePortal::connection_count() const {
  std::lock_guard lock(mutex_);
  return ports_seen_.size();
}

// ---- Portal-shaped pages --------------------------------------------------------------

std::string login_page_html(const LoginPage& page) {
  std::string captcha;
  // The captcha markup goes between the table and the image button only when asked; the page
  // fields are inserted verbatim, without html_escape.
  if (page.captcha) {
    captcha =
        "    <img id=\"imgCaptcha\" src=\"Captcha.ashx?id=1\" alt=\"\" />\n"
        "    <input name=\"txtCaptcha\" type=\"text\" id=\"txtCaptcha\" />\n";
  }
  return R"(<!DOCTYPE html PUBLIC "-//W3C//DTD XHTML 1.0 Transitional//EN" "http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd">
<html xmlns="http://www.w3.org/1999/xhtml">
<head><title>CITIUS - Autenticação</title></head>
<body>
  <form name="form1" method="post" action="./login.aspx?ReturnUrl=%2fhabilus%2f" id="form1">
    <div>
      <input type="hidden" name="__EVENTTARGET" id="__EVENTTARGET" value="" />
      <input type="hidden" name="__EVENTARGUMENT" id="__EVENTARGUMENT" value="" />
      <input type="hidden" name="__VIEWSTATE" id="__VIEWSTATE" value=")" +
         page.viewstate + R"(" />
    </div>
    <div>
      <input type="hidden" name="__VIEWSTATEGENERATOR" id="__VIEWSTATEGENERATOR" value=")" +
         page.viewstate_generator + R"(" />
      <input type="hidden" name="__EVENTVALIDATION" id="__EVENTVALIDATION" value=")" +
         page.event_validation + R"(" />
    </div>
    <table class="login">
      <tr><td>Utilizador</td><td><input name="txtUserName" type="text" id="txtUserName" /></td></tr>
      <tr><td>Palavra-passe</td><td><input name="txtUserPass" type="password" id="txtUserPass" /></td></tr>
    </table>
)" + captcha +
         R"(    <input type="image" name="ImBtnLogin" id="ImBtnLogin" src="../imagens/entrar.gif" />
    <span id="lblError" style="color:Red;">)" +
         page.error + R"(</span>
  </form>
</body>
</html>
)";
}

std::string entrada_page_html() {
  // A fixed page with no inputs.
  return R"(<!DOCTYPE html>
<html>
<head><title>CITIUS - Entrada</title></head>
<body>
  <div id="header"><span id="lblNomeUtilizador">Advogado de Teste</span>
    <a href="../logout.aspx">Sair</a></div>
  <ul id="menu">
    <li><a href="../myhabilus/Entrada.aspx">Entrada</a></li>
    <li><a href="../processos/Processos.aspx">Processos</a></li>
  </ul>
  <h1>Bem-vindo</h1>
</body>
</html>
)";
}

void serve_signed_in_portal(FakePortal& portal) {
  // The Entrada route checks only that the sign-in cookie is present, not its value; routes added
  // later with on() for the same method and target replace these.
  const std::string cookie_name(citius::kAuthCookieName);
  portal.on("GET", std::string(citius::kLoginPath),
            Reply::html(login_page_html())
                .set_cookie("ASP.NET_SessionId=q1w2e3r4t5y6u7i8o9p0; path=/; HttpOnly"));
  portal.on(
      "POST", std::string(citius::kLoginPath),
      Reply::redirect(std::string(citius::kEntradaPath))
          .set_cookie(cookie_name + "=" + std::string(kSessionCookieValue) + "; path=/; HttpOnly"));
  portal.on("GET", std::string(citius::kEntradaPath),
            Handler([cookie_name](const RecordedRequest& request) {
              if (request.cookie(cookie_name)) return Reply::html(entrada_page_html());
              return Reply::redirect(std::string(citius::kLoginPath));
            }));
}

}  // namespace testing_support
