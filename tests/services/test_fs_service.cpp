/*
 * Drives the fs service the way the shell does: each call is checked against the built access
 * policy, given the scopes its grants allow, and handled with a reply callback that must fire
 * exactly once. The fixture builds a temporary home and app cache with in-scope folders citius and
 * case_documents. Secrets and symlinks pointing out of scope sit beside them, so tests can check
 * that paths are confined after normalising and following links. File handles, line readers and
 * watches live in a ResourceTable shared with the service, and emitted events are recorded for the
 * watch tests.
 */
#include "services/fs_service.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>

#include "config/access_policy.hpp"
#include "services/acl.hpp"
#include "support/temp_dir.hpp"
#include "test_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dossarim::services;
using services_test::home_folders;

// Readable form of an outcome for comparisons.
std::string shown(const Outcome& o) {
  // Rendering both sides as text lets a mismatch print the value or the error instead of an opaque
  // expected object.
  return o ? "ok " + o->dump() : "error " + o.error().dump();
}
Outcome ok(Json value) {
  return Outcome(std::move(value));
}
Outcome error(std::string message) {
  return std::unexpected(Json(std::move(message)));
}

class FsServiceTest : public ::testing::Test {
 protected:
  // Order matters: folders before files, and files before links. key.pdf is an in-scope link to
  // the secret key, and dangling.txt is an in-scope link to a file outside scope that does not
  // exist yet.
  void SetUp() override {
    home = tmp.path() / "home";
    folders = home_folders(home);
    cache = paths.cache;
    fs::create_directories(cache / "citius");
    fs::create_directories(cache / "case_documents");
    fs::create_directories(home / ".ssh");
    write(cache / "citius/doc.pdf", "%PDF-1.4 doc");
    write(cache / "citius/.hidden", "dot");
    write(home / ".ssh/id_ed25519", "SECRET");
    write(home / ".bashrc", "rc");
    fs::create_symlink(home / ".ssh/id_ed25519", cache / "citius/key.pdf");
    fs::create_symlink(home / "created-outside.txt", cache / "case_documents/dangling.txt");
    // The emitter records every event with its payload so the watch test can search them after
    // pumping the main loop.
    service =
        make_fs_service({folders, resources, [this](std::string_view event, const Json& payload) {
                           events.emplace_back(std::string(event), payload);
                         }});
  }

  static void write(const fs::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Runs a command as the shell does: access check, scopes, then the service.
  Outcome call(const std::string& name, Json args) {
    // Built once for all tests; value() throws if the policy cannot be built.
    static const auto policy = dossarim::config::build_access_policy().value().resolved;
    const std::string command = "plugin:fs|" + name;
    // The call comes as window and webview main from a remote page on localhost:3001; a refusal
    // becomes the error reply itself, so ACL messages can be compared directly.
    auto grants =
        decide(policy, command, "main", "main", CallingPage::remote("http://localhost:3001/"));
    if (!grants) return std::unexpected(Json(grants.error()));
    Request request{command, std::move(args),
                    Caller{"main", "main", "http://localhost:3001/", false},
                    scopes_for(policy, command, *grants)};
    // Counting replies catches a handler that answers twice or never; with no reply the outcome is
    // the error "no reply".
    std::optional<Outcome> outcome;
    int replies = 0;
    service->handle(name, request, [&](Outcome o) {
      outcome = std::move(o);
      ++replies;
    });
    EXPECT_EQ(replies, 1) << name;
    return outcome.value_or(std::unexpected(Json("no reply")));
  }

  std::string c(const std::string& rest) const { return (cache / rest).string(); }

  testing_support::TempDir tmp;
  fs::path home, cache;
  Folders folders;
  // A reference into folders, so it sees the folders assigned in SetUp.
  const AppPaths& paths = folders.app;
  // Shared with the service and with the resources service in the handle test, so a close there
  // ends the fs service's handle.
  std::shared_ptr<ResourceTable> resources = std::make_shared<ResourceTable>();
  std::vector<std::pair<std::string, Json>> events;
  std::unique_ptr<Service> service;
};

// Each row either reads the file or is refused. Doubled separators and dot segments are normalised
// before the check. Climbing out with .., a relative path escaping baseDir, an in-scope link whose
// target is outside, and files outside the scopes are all refused.
TEST_F(FsServiceTest, ReadsOnlyWhatResolvesInsideTheScopes) {
  struct Row {
    const char* name;
    Json args;
    std::optional<std::string> content;  // nullopt: "forbidden path: " + path
  } rows[] = {
      {"citius_document", {{"path", c("citius/doc.pdf")}}, "%PDF-1.4 doc"},
      {"doubled_separators", {{"path", c("citius//doc.pdf")}}, "%PDF-1.4 doc"},
      {"dot_segments", {{"path", c("citius/./sub/../doc.pdf")}}, "%PDF-1.4 doc"},
      {"dotfile_in_scope", {{"path", c("citius/.hidden")}}, "dot"},
      {"base_dir_app_cache",
       {{"path", "citius/doc.pdf"}, {"options", {{"baseDir", 16}}}},
       "%PDF-1.4 doc"},
      {"dot_dot_escape", {{"path", c("citius/../../../.ssh/id_ed25519")}}, std::nullopt},
      {"base_dir_escape",
       {{"path", "../../.bashrc"}, {"options", {{"baseDir", 16}}}},
       std::nullopt},
      {"symlink_to_secret", {{"path", c("citius/key.pdf")}}, std::nullopt},
      {"home_dotfile", {{"path", (home / ".bashrc").string()}}, std::nullopt},
      {"system_file", {{"path", "/etc/passwd"}}, std::nullopt},
  };
  // ASSERT stops at the first bad row, so later rows go unchecked after a wrong outcome.
  for (const auto& row : rows) {
    auto outcome = call("read_text_file", row.args);
    if (row.content) {
      ASSERT_TRUE(outcome) << row.name << ": " << outcome.error();
      EXPECT_EQ(*outcome, *row.content) << row.name;
    } else {
      ASSERT_FALSE(outcome) << row.name;
      // The message echoes the path argument unchanged, relative or not, rather than the resolved
      // path.
      EXPECT_EQ(outcome.error(), "forbidden path: " + row.args["path"].get<std::string>())
          << row.name;
    }
  }
}

TEST_F(FsServiceTest, ReadFileGivesBytesAndTextIsMadeValid) {
  // An explicit length is needed because the content holds a NUL; 0xff is not valid UTF-8 on its
  // own.
  write(cache / "citius/bin.pdf", std::string("\x00\xff\x41", 3));
  EXPECT_EQ(shown(call("read_file", {{"path", c("citius/bin.pdf")}})),
            shown(ok(Json::array({0, 255, 65}))));
  // read_text_file replaces the invalid byte with U+FFFD, encoded as three bytes, and keeps the
  // NUL, giving five bytes in all.
  EXPECT_EQ(shown(call("read_text_file", {{"path", c("citius/bin.pdf")}})),
            shown(ok(Json(std::string("\0\xEF\xBF\xBD"
                                      "A",
                                      5)))));
}

TEST_F(FsServiceTest, ReadingAFifoFailsInsteadOfBlocking) {
  // Opening a FIFO for reading with no writer blocks under POSIX, so this call only returns if the
  // service avoids or refuses that open.
  ASSERT_EQ(mkfifo(c("citius/pipe").c_str(), 0600), 0);
  EXPECT_FALSE(call("read_file", {{"path", c("citius/pipe")}}));
}

TEST_F(FsServiceTest, WritesLandInScopeAndNeverThroughALink) {
  EXPECT_TRUE(call("write_text_file", {{"path", c("case_documents/note.txt")}, {"data", "olá"}}));
  EXPECT_EQ(read(cache / "case_documents/note.txt"), "olá");

  // The data folder is admitted by the global scope although the command scope names only caches.
  auto data_file = (paths.data / "settings.json").string();
  fs::create_directories(paths.data);
  // The data arrives as an array of byte values.
  EXPECT_TRUE(call("write_file", {{"path", data_file}, {"data", {123, 125}}}));
  EXPECT_EQ(read(data_file), "{}");

  // Refused outright: the error names the path and no file appears.
  auto outside = call("write_text_file", {{"path", (home / "evil.txt").string()}, {"data", "x"}});
  EXPECT_EQ(shown(outside), shown(error("forbidden path: " + (home / "evil.txt").string())));
  EXPECT_FALSE(fs::exists(home / "evil.txt"));

  // The link is inside scope but points outside; the write is refused, the target is not created
  // and the link itself is left in place.
  auto through_link =
      call("write_text_file", {{"path", c("case_documents/dangling.txt")}, {"data", "x"}});
  EXPECT_EQ(shown(through_link),
            shown(error("forbidden path: " + c("case_documents/dangling.txt"))));
  EXPECT_FALSE(fs::exists(home / "created-outside.txt"));
  EXPECT_TRUE(fs::is_symlink(cache / "case_documents/dangling.txt"));
}

// createNew fails on an existing file without touching it, append adds to the end, create false
// fails on a missing file, and a plain write truncates.
TEST_F(FsServiceTest, WriteOptionsCreateNewAppendAndNoCreate) {
  const std::string file = c("case_documents/a.txt");
  EXPECT_TRUE(call("write_text_file",
                   {{"path", file}, {"data", "one"}, {"options", {{"createNew", true}}}}));
  EXPECT_FALSE(call("write_text_file",
                    {{"path", file}, {"data", "two"}, {"options", {{"createNew", true}}}}));
  EXPECT_EQ(read(file), "one");
  EXPECT_TRUE(
      call("write_text_file", {{"path", file}, {"data", "+"}, {"options", {{"append", true}}}}));
  EXPECT_EQ(read(file), "one+");
  EXPECT_FALSE(
      call("write_text_file",
           {{"path", c("case_documents/b.txt")}, {"data", "x"}, {"options", {{"create", false}}}}));
  EXPECT_FALSE(fs::exists(cache / "case_documents/b.txt"));
  EXPECT_TRUE(call("write_text_file", {{"path", file}, {"data", "new"}}));
  EXPECT_EQ(read(file), "new");
}

TEST_F(FsServiceTest, FoldersListExistStatAndRemove) {
  EXPECT_TRUE(
      call("mkdir", {{"path", c("case_documents/a/b/c")}, {"options", {{"recursive", true}}}}));
  EXPECT_TRUE(fs::is_directory(cache / "case_documents/a/b/c"));
  EXPECT_FALSE(
      call("mkdir", {{"path", c("case_documents/x/y")}}));  // parent missing, not recursive
  write(cache / "case_documents/a/z.txt", "zz");
  // An in-scope link to an out-of-scope file, to see how listing and removal treat links.
  fs::create_symlink(home / ".bashrc", cache / "case_documents/a/rc");

  // The listing is compared with an exact array, so entries must come in this order and links are
  // reported as links, not followed.
  auto listing = call("read_dir", {{"path", c("case_documents/a")}});
  ASSERT_TRUE(listing);
  EXPECT_EQ(*listing, Json::parse(R"([
    {"name":"b","isDirectory":true,"isFile":false,"isSymlink":false},
    {"name":"rc","isDirectory":false,"isFile":false,"isSymlink":true},
    {"name":"z.txt","isDirectory":false,"isFile":true,"isSymlink":false}])"));

  EXPECT_EQ(shown(call("exists", {{"path", c("case_documents/a/z.txt")}})), shown(ok(true)));
  EXPECT_EQ(shown(call("exists", {{"path", c("case_documents/nothing")}})), shown(ok(false)));
  // Missing parents and a dangling link also answer false rather than an error.
  EXPECT_EQ(shown(call("exists", {{"path", c("case_documents/no/such/dir")}})), shown(ok(false)));
  EXPECT_EQ(shown(call("exists", {{"path", c("case_documents/dangling.txt")}})), shown(ok(false)));
  EXPECT_FALSE(call("exists", {{"path", (home / ".bashrc").string()}}));  // refused, not "false"

  auto info = call("stat", {{"path", c("case_documents/a/z.txt")}});
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["size"], 2);
  EXPECT_EQ((*info)["isFile"], true);
  EXPECT_FALSE(call("stat", {{"path", (home / ".bashrc").string()}}));

  EXPECT_FALSE(call("remove", {{"path", c("case_documents/a")}}));  // not empty
  EXPECT_TRUE(
      call("remove", {{"path", c("case_documents/a")}, {"options", {{"recursive", true}}}}));
  EXPECT_FALSE(fs::exists(cache / "case_documents/a"));
  EXPECT_EQ(read(home / ".bashrc"), "rc");  // the link went, its target stayed
}

TEST_F(FsServiceTest, RenameAndCopyCheckBothPaths) {
  write(cache / "case_documents/x.txt", "x");
  // rename and copy_file check both paths; a refused rename leaves the source where it was.
  EXPECT_TRUE(call(
      "rename", {{"oldPath", c("case_documents/x.txt")}, {"newPath", c("case_documents/y.txt")}}));
  EXPECT_EQ(read(cache / "case_documents/y.txt"), "x");
  auto escape = call(
      "rename", {{"oldPath", c("case_documents/y.txt")}, {"newPath", (home / "y.txt").string()}});
  EXPECT_EQ(shown(escape), shown(error("forbidden path: " + (home / "y.txt").string())));
  EXPECT_TRUE(fs::exists(cache / "case_documents/y.txt"));

  EXPECT_TRUE(call("copy_file",
                   {{"fromPath", c("citius/doc.pdf")}, {"toPath", c("case_documents/doc.pdf")}}));
  EXPECT_EQ(read(cache / "case_documents/doc.pdf"), "%PDF-1.4 doc");
  // An out-of-scope source is refused even with an in-scope destination, and the destination is
  // not created.
  EXPECT_FALSE(call("copy_file", {{"fromPath", (home / ".ssh/id_ed25519").string()},
                                  {"toPath", c("case_documents/k")}}));
  EXPECT_FALSE(fs::exists(cache / "case_documents/k"));
}

TEST_F(FsServiceTest, FileHandlesAndLineReadersAreResources) {
  // create gives a resource id; write answers with the byte count, and truncating to two leaves
  // the first two bytes.
  auto rid = call("create", {{"path", c("case_documents/h.txt")}});
  ASSERT_TRUE(rid);
  EXPECT_EQ(shown(call("write", {{"rid", *rid}, {"data", {104, 105, 33}}})), shown(ok(3)));
  EXPECT_TRUE(call("ftruncate", {{"rid", *rid}, {"len", 2}}));
  EXPECT_EQ(read(cache / "case_documents/h.txt"), "hi");
  // Closing goes through the resources service on the shared table, with an empty caller and no
  // scopes; afterwards the id no longer works for fs commands.
  auto closer = make_resources_service(resources);
  std::optional<Outcome> closed;
  closer->handle("close", Request{"plugin:resources|close", {{"rid", *rid}}, {}, {}},
                 [&](Outcome o) { closed = o; });
  EXPECT_TRUE(closed && *closed);
  EXPECT_FALSE(call("write", {{"rid", *rid}, {"data", {1}}}));

  // CRLF and LF both end a line, and the last line needs no ending.
  write(cache / "citius/lines.txt", "first\r\nsecond\nlast");
  auto reader = call("read_text_file_lines", {{"path", c("citius/lines.txt")}});
  ASSERT_TRUE(reader);
  std::vector<Json> lines;
  // Each call answers a pair of the line and a done flag; after three lines comes null with done
  // true.
  for (int i = 0; i < 4; ++i)
    lines.push_back(call("read_text_file_lines_next", {{"rid", *reader}}).value());
  EXPECT_EQ(lines, (std::vector<Json>{Json::array({"first", false}), Json::array({"second", false}),
                                      Json::array({"last", false}), Json::array({nullptr, true})}));
  EXPECT_FALSE(call("read_text_file_lines_next", {{"rid", *reader}}));  // dropped at the end
}

TEST_F(FsServiceTest, RefusalsAndArgumentErrorsAreSingleReplies) {
  // Each refusal or bad argument still produces exactly one reply, checked in call: an ACL denial,
  // a missing or mistyped argument, a byte above 255 and a non-boolean option.
  EXPECT_EQ(shown(call("unwatch", {{"rid", 1}})),
            shown(error("Command plugin:fs|unwatch not allowed by ACL")));
  EXPECT_EQ(shown(call("read_file", Json::object())),
            shown(error("missing required argument `path`")));
  EXPECT_EQ(shown(call("read_file", {{"path", 5}})),
            shown(error("argument `path` must be a string")));
  EXPECT_FALSE(call("write_file", {{"path", c("case_documents/z")}, {"data", {256}}}));
  EXPECT_FALSE(
      call("mkdir", {{"path", c("case_documents/m")}, {"options", {{"recursive", "yes"}}}}));
}

TEST_F(FsServiceTest, WatchReportsChangesAsEvents) {
  auto rid = call("watch", {{"paths", {c("case_documents")}}, {"options", {{"recursive", false}}}});
  ASSERT_TRUE(rid) << rid.error();
  // A watch on .ssh, outside the scopes, is refused, so only the first id is live.
  EXPECT_FALSE(call("watch", {{"paths", {(home / ".ssh").string()}}}));
  write(cache / "case_documents/new.pdf", "n");
  // Events arrive through the GLib default main context, so the loop pumps it without blocking
  // until the create event for new.pdf shows up or ten seconds pass.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto seen = [&] {
    for (const auto& [event, payload] : events) {
      if (event == kFsWatchEvent && payload["id"] == *rid && payload["type"] == "create" &&
          payload["paths"][0] == c("case_documents/new.pdf")) {
        return true;
      }
    }
    return false;
  };
  while (!seen() && std::chrono::steady_clock::now() < deadline)
    g_main_context_iteration(nullptr, FALSE);
  EXPECT_TRUE(seen());
  // Closing the id through the shared table must succeed, which shows the watch was held there as
  // a resource.
  EXPECT_TRUE(resources->close(rid->get<std::uint32_t>()));
}

// Whatever mode the page asks for, and whether a file is new, overwritten, appended, opened by
// create or copied over, the result must have no execute, set-user-id, set-group-id or sticky
// bits.
TEST_F(FsServiceTest, FilesThePageWritesNeverGetExecuteBits) {
  const fs::path docs = cache / "case_documents";
  // Existing files start as set-user-id plus 0755, so the overwrite rows show that existing bits
  // are removed, not merely left unset.
  for (const char* name : {"old.sh", "old-append.sh", "old-create.sh", "old-copy.sh"}) {
    write(docs / name, "#!/bin/sh\n");
    fs::permissions(docs / name, fs::perms(04755));
  }
  const Json script = Json::array({35, 33, 47, 98, 105, 110, 47, 115, 104, 10});
  struct Row {
    const char* name;
    std::string command;
    Json args;
    std::string file;
  } rows[] = {
      {"write_file_mode_0755",
       "write_file",
       {{"path", c("case_documents/a.sh")}, {"data", script}, {"options", {{"mode", 0755}}}},
       "a.sh"},
      {"write_text_file_mode_0777",
       "write_text_file",
       {{"path", c("case_documents/b.sh")}, {"data", "#!/bin/sh"}, {"options", {{"mode", 0777}}}},
       "b.sh"},
      {"set_user_id_mode",
       "write_file",
       {{"path", c("case_documents/c")}, {"data", script}, {"options", {{"mode", 04755}}}},
       "c"},
      {"create_new_mode_0700",
       "write_file",
       {{"path", c("case_documents/d")},
        {"data", script},
        {"options", {{"mode", 0700}, {"createNew", true}}}},
       "d"},
      {"executable_overwritten",
       "write_text_file",
       {{"path", c("case_documents/old.sh")}, {"data", "#!/bin/sh\nid\n"}},
       "old.sh"},
      {"executable_appended",
       "write_text_file",
       {{"path", c("case_documents/old-append.sh")},
        {"data", "id\n"},
        {"options", {{"append", true}}}},
       "old-append.sh"},
      {"executable_opened_by_create",
       "create",
       {{"path", c("case_documents/old-create.sh")}},
       "old-create.sh"},
      {"executable_copied_over",
       "copy_file",
       {{"fromPath", c("citius/doc.pdf")}, {"toPath", c("case_documents/old-copy.sh")}},
       "old-copy.sh"},
  };
  for (const auto& row : rows) {
    auto outcome = call(row.command, row.args);
    ASSERT_TRUE(outcome) << row.name << " " << shown(outcome);
    struct stat st {};
    ASSERT_EQ(::stat((docs / row.file).c_str(), &st), 0) << row.name;
    // Mask 07111 covers the three special bits and every execute bit, so any of them left set
    // fails the row.
    EXPECT_EQ(st.st_mode & 07111, 0u) << row.name << " mode " << std::oct << st.st_mode;
  }
  // Appending and overwriting must still change the content even though the modes were stripped.
  EXPECT_EQ(read(docs / "old-append.sh"), "#!/bin/sh\nid\n");
  EXPECT_EQ(read(docs / "old.sh"), "#!/bin/sh\nid\n");
  // Folders keep the permission bits they are made with.
  EXPECT_TRUE(call("mkdir", {{"path", c("case_documents/pasta")}, {"options", {{"mode", 0755}}}}));
  EXPECT_EQ(fs::status(docs / "pasta").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
}

TEST_F(FsServiceTest, WatchFailuresAreClearAndLeaveNothingWatched) {
  // A limit of three entries lets one plain folder pass, while the recursive tree under big, that
  // folder with its three subfolders, does not.
  WatchLimits limits;
  limits.max_entries = 3;
  // Replacing the service destroys the fixture's one; this one has no event emitter.
  service = make_fs_service({folders, resources, nullptr, limits});
  for (const char* folder : {"big/a", "big/b", "big/c", "small"}) {
    fs::create_directories(cache / "case_documents" / folder);
  }
  // An in-scope link to the out-of-scope .ssh folder, to be refused once it is resolved.
  fs::create_directory_symlink(home / ".ssh", cache / "case_documents/ssh");
  struct Row {
    const char* name;
    std::string path;
    bool recursive;
    std::string message;
  } rows[] = {
      {"missing", c("case_documents/missing"), false,
       "cannot watch " + c("case_documents/missing") + ": No such file or directory"},
      {"link_out_of_scope", c("case_documents/ssh"), false,
       "forbidden path: " + c("case_documents/ssh")},
      {"too_many_folders", c("case_documents/big"), true,
       "cannot watch " + c("case_documents/big") + ": too many folders and files"},
  };
  for (const auto& row : rows) {
    // Failures are single error replies naming the path: the system error for a missing folder,
    // forbidden path for the link, and a size message for the big tree.
    auto outcome =
        call("watch", {{"paths", {row.path}}, {"options", {{"recursive", row.recursive}}}});
    EXPECT_EQ(shown(outcome), shown(error(row.message))) << row.name;
  }
  // The same tree without recursion is one folder, and fits.
  EXPECT_TRUE(call("watch", {{"paths", {c("case_documents/big")}}}));
  // A recursive watch on a folder with no subfolders fits the limit.
  EXPECT_TRUE(
      call("watch", {{"paths", {c("case_documents/small")}}, {"options", {{"recursive", true}}}}));
}

}  // namespace
