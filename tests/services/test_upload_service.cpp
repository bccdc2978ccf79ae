/*
 * Drives the upload service's upload and download commands end to end against a local fake portal,
 * through the same access decision and scopes the shell applies. The fixture builds a temporary
 * home with a secret key, a dotfile and two symlinks inside the cache, one to the key and one back
 * to home, so path checks face real escapes on disk. Each test goes through call, which decides
 * grants, builds a Request and blocks on a condition variable until the service's reply arrives.
 * Progress events collected by the emit callback under the same mutex are then checked by
 * expect_progress.
 */
#include "services/upload_service.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>

#include "config/access_policy.hpp"
#include "services/acl.hpp"
#include "support/fake_portal.hpp"
#include "support/temp_dir.hpp"
#include "test_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dossarim::services;
using services_test::home_folders;
using services_test::read_whole;
using services_test::write_whole;
using testing_support::FakePortal;
using testing_support::Reply;

// Seeded Mersenne Twister, so each test gets the same content on every run; each char is one
// generator draw narrowed to a char.
std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}
// Canned portal reply whose defaults give a 200 binary body; error cases pass the status
// explicitly, e.g. 404 with a text body.
Reply reply(std::string body, std::string content_type = "application/octet-stream",
            int status = 200) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

class UploadServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = tmp.path() / "home";
    folders = home_folders(home);
    cache = folders.app.cache;
    fs::create_directories(cache / "citius");
    fs::create_directories(cache / "case_documents");
    fs::create_directories(home / ".ssh");
    // The key and .bashrc are the files the scope tests must never send or overwrite; their
    // contents are checked after the refused calls.
    write_whole(home / ".ssh/id_ed25519", "SECRET");
    write_whole(home / ".bashrc", "rc");
    // A name inside an allowed folder that resolves to the secret key, so the refusal test covers
    // a path that is under the cache by name but outside it on disk.
    fs::create_symlink(home / ".ssh/id_ed25519", cache / "case_documents/key.pdf");
    // A directory link from the cache back to home: cache/citius/home/.bashrc is under the cache
    // by name only.
    fs::create_symlink(home, cache / "citius/home");

    UploadServiceSettings s;
    s.folders = folders;
    // Built from the same resolved policy that call uses for its grants, so the service's file
    // scope and the access decision agree.
    s.file_scope = file_scope_of(policy());
    s.transfer.extra_ca_file = portal.ca_file();
    s.transfer.progress_interval = std::chrono::milliseconds(0);  // report every piece
    // May run on the service's transfer thread, hence the lock; the same mutex guards events when
    // seen() copies them.
    s.emit = [this](std::string_view event, const Json& payload) {
      std::lock_guard lock(mutex);
      events.emplace_back(std::string(event), payload);
    };
    service = make_upload_service(std::move(s));
  }

  // Built once per test binary through a function-local static and shared by every test; value()
  // throws if the policy fails to build, failing any test that reaches it.
  static const dossarim::services::ResolvedPolicy& policy() {
    static const auto resolved = dossarim::config::build_access_policy().value().resolved;
    return resolved;
  }

  // Runs a command as the shell does (access check, scopes, the service) and waits for its
  // one reply.
  Outcome call(const std::string& name, Json args) {
    // Service commands are addressed as plugin:upload|<name>, the form decide and scopes_for take.
    const std::string command = "plugin:upload|" + name;
    // The caller is the main window on a remote localhost page; if decide refuses, its error is
    // returned as the outcome and the service is never called.
    auto grants =
        decide(policy(), command, "main", "main", CallingPage::remote("http://localhost:3001/"));
    if (!grants) return std::unexpected(Json(grants.error()));
    Request request{command, std::move(args),
                    Caller{"main", "main", "http://localhost:3001/", false},
                    scopes_for(policy(), command, *grants)};
    // Written by the responder under the mutex; replies counts them so a second reply shows up as
    // 2.
    std::optional<Outcome> outcome;
    int replies = 0;
    // Locked before handle, so a reply from another thread cannot notify before wait_for has
    // released the lock and started waiting; the responder takes this same mutex, so replies are
    // expected from a thread other than this one.
    std::unique_lock lock(mutex);
    service->handle(name, request, [&](Outcome o) {
      std::lock_guard inner(mutex);
      outcome = std::move(o);
      ++replies;
      replied.notify_all();
    });
    // Waits at most 60 seconds; the predicate guards against spurious wakeups and against a reply
    // that came before the wait.
    EXPECT_TRUE(replied.wait_for(lock, std::chrono::seconds(60), [&] { return replies > 0; }));
    EXPECT_EQ(replies, 1) << name;
    // With no reply the test gets an error outcome instead of an exception from value().
    return outcome.value_or(std::unexpected(Json("no reply")));
  }

  // Returns a copy taken under the lock, since emit may still append from the service's threads.
  std::vector<std::pair<std::string, Json>> seen() {
    std::lock_guard lock(mutex);
    return events;
  }

  // The events' progress adds up to `size`, the last one reaching it.
  static void expect_progress(const std::vector<std::pair<std::string, Json>>& events,
                              std::string_view name, const Json& id, std::uint64_t size) {
    // With progress_interval at 0, each piece is reported, so a transfer of hundreds of KiB gives
    // several events; one event would not show bytes moving.
    ASSERT_GT(events.size(), 1u) << name << ": reported as the bytes move";
    std::uint64_t sum = 0;
    std::uint64_t previous = 0;
    for (const auto& [event, payload] : events) {
      EXPECT_EQ(event, name);
      EXPECT_EQ(payload["id"], id);
      EXPECT_EQ(payload["total"], size);
      // Each event carries its increment in progress and the running total in progressTotal, e.g.
      // pieces of 65536 and 65536 give totals 65536 then 131072.
      sum += payload["progress"].get<std::uint64_t>();
      EXPECT_EQ(payload["progressTotal"], sum);
      EXPECT_GE(payload["progressTotal"].get<std::uint64_t>(), previous);
      previous = payload["progressTotal"].get<std::uint64_t>();
    }
    // The increments must add up exactly to the file size.
    EXPECT_EQ(sum, size);
  }

  // Sorted because directory iteration order is unspecified.
  std::vector<std::string> names_in(const fs::path& dir) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
      names.push_back(entry.path().filename().string());
    }
    std::ranges::sort(names);
    return names;
  }

  // Declared first so it is destroyed last, after the service and portal that use its files.
  testing_support::TempDir tmp;
  FakePortal portal;
  fs::path home, cache;
  Folders folders;
  std::mutex mutex;
  std::condition_variable replied;
  std::vector<std::pair<std::string, Json>> events;
  // Declared last so it is destroyed first, before the mutex, events and portal its callbacks
  // reach.
  std::unique_ptr<Service> service;
};

TEST_F(UploadServiceTest, UploadSendsTheFileWithHeadersAndReportsProgress) {
  const std::string document = random_bytes(256 * 1024, 1);
  write_whole(cache / "case_documents/peticao.pdf", document);
  portal.on("POST", "/upload", reply("stored", "text/plain"));
  // The PUT route answers with a different body, so the second call shows the method argument was
  // used.
  portal.on("PUT", "/upload", reply("replaced", "text/plain"));

  auto outcome = call("upload", {{"url", portal.origin() + "/upload"},
                                 {"filePath", (cache / "case_documents/peticao.pdf").string()},
                                 {"headers", {{"X-Token", "abc"}}},
                                 {"id", 7}});
  ASSERT_TRUE(outcome) << outcome.error();
  // The outcome is the portal's response body as a string.
  EXPECT_EQ(*outcome, "stored");
  auto requests = portal.requests_to("/upload");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, document);
  EXPECT_EQ(requests[0].header("X-Token"), "abc");
  // No Content-Type was among the given headers, yet the request carries application/octet-stream.
  EXPECT_EQ(requests[0].header("Content-Type"), "application/octet-stream");
  // Only the first call has run so far, so every recorded event belongs to id 7.
  expect_progress(seen(), kUploadProgressEvent, 7, document.size());

  auto put = call("upload", {{"url", portal.origin() + "/upload"},
                             {"filePath", (cache / "case_documents/peticao.pdf").string()},
                             {"method", "PUT"}});
  ASSERT_TRUE(put) << put.error();
  EXPECT_EQ(*put, "replaced");
  EXPECT_EQ(portal.requests_to("/upload").back().body, document);
}

TEST_F(UploadServiceTest, DownloadWritesTheFileWithProgressAndReplacesOnlyOnSuccess) {
  const std::string document = random_bytes(300 * 1024, 2);
  portal.on("GET", "/files/sentenca.pdf", reply(document));
  portal.on("GET", "/files/missing.pdf", reply("no such file", "text/plain", 404));
  // An existing copy lets the test show that success replaces it and failure leaves it.
  write_whole(cache / "citius/sentenca.pdf", "old copy");

  auto outcome = call("download", {{"url", portal.origin() + "/files/sentenca.pdf"},
                                   {"filePath", (cache / "citius/sentenca.pdf").string()},
                                   {"headers", Json::array({Json::array({"Accept", "*/*"})})},
                                   {"id", "doc-1"}});
  ASSERT_TRUE(outcome) << outcome.error();
  // A successful download answers null, not the body.
  EXPECT_TRUE(outcome->is_null());
  EXPECT_EQ(read_whole(cache / "citius/sentenca.pdf"), document);
  EXPECT_EQ(portal.requests_to("/files/sentenca.pdf").at(0).header("Accept"), "*/*");
  expect_progress(seen(), kDownloadProgressEvent, "doc-1", document.size());

  auto failed = call("download", {{"url", portal.origin() + "/files/missing.pdf"},
                                  {"filePath", (cache / "citius/sentenca.pdf").string()}});
  ASSERT_FALSE(failed);
  // The error names the origin and the status, not the response body.
  EXPECT_EQ(failed.error(), portal.origin() + " answered with status 404");
  EXPECT_EQ(read_whole(cache / "citius/sentenca.pdf"), document)
      << "a failed download keeps the file";
  // home is the link made in SetUp; any third name would be left over from the failed transfer.
  EXPECT_EQ(names_in(cache / "citius"), (std::vector<std::string>{"home", "sentenca.pdf"}))
      << "no partial file is left behind";
}

TEST_F(UploadServiceTest, PathsOutsideTheFileScopeAreRefusedBeforeAnyRequest) {
  portal.on("POST", "/upload", reply("stored", "text/plain"));
  // Both routes are served, so a refusal can only come from the path check and any request that
  // slipped through would succeed and be recorded.
  portal.on("GET", "/payload", reply("#!/bin/sh\nevil\n"));
  const std::string c = cache.string();
  struct Row {
    const char* name;
    const char* command;
    std::string path;
  } rows[] = {
      {"upload_ssh_key", "upload", (home / ".ssh/id_ed25519").string()},
      {"upload_dot_dot_escape", "upload", c + "/citius/../../../.ssh/id_ed25519"},
      {"upload_symlink_to_secret", "upload", c + "/case_documents/key.pdf"},
      {"upload_through_linked_folder", "upload", c + "/citius/home/.bashrc"},
      {"upload_system_file", "upload", "/etc/passwd"},
      {"upload_relative_path", "upload", "../../etc/passwd"},
      {"download_over_dotfile", "download", (home / ".bashrc").string()},
      {"download_dot_dot_escape", "download", c + "/citius/../../../.bashrc"},
      {"download_through_linked_folder", "download", c + "/citius/home/.bashrc"},
      {"download_new_file_outside", "download", (home / "autostart.sh").string()},
  };
  for (const auto& row : rows) {
    const std::string url =
        portal.origin() + (row.command == std::string("upload") ? "/upload" : "/payload");
    auto outcome = call(row.command, {{"url", url}, {"filePath", row.path}});
    ASSERT_FALSE(outcome) << row.name;
    // The error repeats the path exactly as given, before any resolving.
    EXPECT_EQ(outcome.error(), "forbidden path: " + row.path) << row.name;
  }
  // Besides the refusals, nothing went out, no file changed or appeared and no progress event
  // fired.
  EXPECT_TRUE(portal.requests().empty()) << "nothing reached the network";
  EXPECT_EQ(read_whole(home / ".bashrc"), "rc");
  EXPECT_FALSE(fs::exists(home / "autostart.sh"));
  EXPECT_TRUE(seen().empty());
}

TEST_F(UploadServiceTest, ScopedFoldersBeyondTheCacheAreAllowed) {
  // The file-system scope admits the application's other folders too.
  fs::create_directories(folders.app.data);
  portal.on("GET", "/backup.json", reply(R"({"ok":true})", "application/json"));
  auto outcome = call("download", {{"url", portal.origin() + "/backup.json"},
                                   {"filePath", (folders.app.data / "backup.json").string()}});
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(read_whole(folders.app.data / "backup.json"), R"({"ok":true})");
}

TEST_F(UploadServiceTest, BadArgumentsAreRefused) {
  write_whole(cache / "citius/a.pdf", "a");
  const std::string file = (cache / "citius/a.pdf").string();
  const std::string url = portal.origin() + "/upload";
  struct Row {
    const char* name;
    const char* command;
    Json args;
    std::string error;
  } rows[] = {
      {"no_url", "upload", {{"filePath", file}}, "missing required argument `url`"},
      {"no_path", "download", {{"url", url}}, "missing required argument `filePath`"},
      {"header_injection",
       "upload",
       {{"url", url}, {"filePath", file}, {"headers", {{"X-A", "1\r\nX-Injected: 2"}}}},
       "invalid header X-A"},
      {"header_not_text",
       "upload",
       {{"url", url}, {"filePath", file}, {"headers", {{"X-A", 1}}}},
       "argument `headers` must be an object of strings"},
      {"method",
       "upload",
       {{"url", url}, {"filePath", file}, {"method", "DELETE"}},
       "argument `method` must be POST or PUT"},
      {"other_scheme",
       "download",
       {{"url", "file:///etc/passwd"}, {"filePath", file}},
       "only http and https addresses are allowed"},
  };
  for (const auto& row : rows) {
    auto outcome = call(row.command, row.args);
    ASSERT_FALSE(outcome) << row.name;
    // Only the start of each message is compared, so text after it may vary.
    EXPECT_TRUE(outcome.error().get<std::string>().starts_with(row.error))
        << row.name << ": " << outcome.error();
  }
  // All refusals happen before any request, and the existing file is untouched.
  EXPECT_TRUE(portal.requests().empty());
  EXPECT_EQ(read_whole(cache / "citius/a.pdf"), "a");
}

}  // namespace
