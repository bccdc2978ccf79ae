/*
 * Drives the updater service end to end against a local HTTPS release server. Each test writes an
 * old program into a temporary folder, serves a signed manifest and package, and sends the
 * service's check, download, install and download_and_install commands through the fixture's call
 * helper, which waits for the single reply. A check returns an offer whose rid the later commands
 * name. settings() builds the configuration the way the program does and collects download events
 * into a list guarded by the same mutex as the replies. Packages are signed with real minisign
 * keys made per test, and after a refusal the tests check that the program file, its mode and its
 * folder are unchanged.
 */
#include "services/updater_service.hpp"

#include <elf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>

#include "support/fake_portal.hpp"
#include "support/temp_dir.hpp"
#include "test_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dossarim::services;
using services_test::read_whole;
using services_test::write_whole;
using testing_support::FakePortal;
using testing_support::Reply;

// Paths on the fake portal; portal.origin() is put in front of them to make full https addresses.
constexpr auto kManifestPath = "/releases/latest.json";
constexpr auto kPackagePath = "/downloads/dossarim-0.5.0";

// Standard base64 with '=' padding, used to put a public-key file or a .minisig text into its
// configured or manifest form. Each full three-byte group becomes four characters, and a one- or
// two-byte tail is padded: "M" gives "TQ==" and "Ma" gives "TWE=". Empty input gives an empty
// string.
std::string base64(const std::string& data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // The condition i + 2 < size admits whole groups only, so i stops on the first byte of a tail of
  // 0, 1 or 2 bytes.
  for (; i + 2 < data.size(); i += 3) {
    unsigned n = (static_cast<unsigned char>(data[i]) << 16) |
                 (static_cast<unsigned char>(data[i + 1]) << 8) |
                 static_cast<unsigned char>(data[i + 2]);
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(n >> shift) & 63]);
  }
  // The tail is shifted into the same 24-bit layout as a full group, with the missing bytes left
  // as zero.
  if (i < data.size()) {
    unsigned n = static_cast<unsigned char>(data[i]) << 16;
    if (i + 1 < data.size()) n |= static_cast<unsigned char>(data[i + 1]) << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    // A third character exists only when the tail had two bytes; otherwise it is padding too.
    out.push_back(i + 1 < data.size() ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// A minisign key pair made for the test, without a password.
struct KeyPair {
  fs::path public_file;
  fs::path secret_file;

  // The constructor runs minisign -G at once, so both key files exist as soon as the object does.
  // -W makes the secret key passwordless, so signing later needs no prompt.
  KeyPair(const fs::path& dir, const std::string& name)
      : public_file(dir / (name + ".pub")), secret_file(dir / (name + ".key")) {
    run("minisign -G -W -p '" + public_file.string() + "' -s '" + secret_file.string() +
        "' >/dev/null");
  }
  // The configured form: the base64 of the public-key file.
  std::string pubkey() const { return base64(read_whole(public_file)); }
  // The key line alone.
  std::string key_line() const {
    // A minisign public-key file holds a comment line and then the key line, so the second getline
    // yields the key.
    std::istringstream in(read_whole(public_file));
    std::string line;
    std::getline(in, line);
    std::getline(in, line);
    return line;
  }
  // The ".minisig" text of `file`.
  // With `legacy`, the old format that signs the file itself rather than its hash.
  std::string sign(const fs::path& file, const std::string& trusted = "release 0.5.0",
                   bool legacy = false) const {
    // minisign writes the signature beside the file as file.minisig, which is read back. -t sets
    // the trusted comment that verification compares, and stdin from /dev/null keeps minisign from
    // waiting for input.
    run(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s '" + secret_file.string() +
        "' -m '" + file.string() + "' -t '" + trusted + "' </dev/null >/dev/null");
    return read_whole(file.string() + ".minisig");
  }

  // ASSERT_EQ needs a void function. A failing command fails the test, but it returns only from
  // run, so the caller carries on.
  static void run(const std::string& command) {
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
};

// A 200 reply with an octet-stream type unless the caller says otherwise; tests then set extra
// Reply fields such as chunked or cut_body_after on the copy.
Reply reply(std::string body, std::string content_type = "application/octet-stream",
            int status = 200) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

// The fixed seed 42 gives the same bytes on every call and every run, so tests that call this more
// than once get the same bytes each time. Each byte keeps the low 8 bits of one generator output.
std::string random_bytes(std::size_t size) {
  std::mt19937 gen(42);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// The first bytes of this test's own program: an ELF header for this machine.
std::string own_program_header() {
  // 64 bytes is the size of an ELF64 header. Reading it from the running test binary makes the
  // package match this machine's class, byte order and processor.
  std::ifstream in("/proc/self/exe", std::ios::binary);
  std::string header(64, '\0');
  in.read(header.data(), static_cast<std::streamsize>(header.size()));
  return header;
}

// A package of `size` bytes that is a program for this machine (by its header).
std::string program_package(std::size_t size) {
  const std::string header = own_program_header();
  // size must be at least the 64 header bytes; the rest is the deterministic filler.
  return header + random_bytes(size - header.size());
}

std::string manifest(const std::string& version, const std::string& url,
                     const std::string& signature) {
  // The signature argument is placed in the manifest verbatim, so callers pass the base64 of a
  // .minisig text, or a deliberately bad value for the refusal rows.
  return Json{{"version", version},
              {"notes", "Prazos mais claros."},
              {"pub_date", "2025-03-01T10:00:00Z"},
              {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}}
      .dump();
}

// Fixture shared by the TEST_F cases below; each test gets fresh keys, folder and portal.
class UpdaterServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The release server is a local HTTPS server: its authority is trusted the way a
    // development build of the program trusts it.
    ::setenv("DOSSARIM_PORTAL_CA_FILE", portal.ca_file().c_str(), 1);
    // The old program is a shell script with mode 0755. Tests compare the file with kOldProgram
    // and its mode with 0755 to show that a refusal left it untouched.
    program = tmp.path() / "bin" / "dossarim";
    fs::create_directories(program.parent_path());
    write_whole(program, kOldProgram);
    fs::permissions(program, fs::perms(0755));
    package = program_package(300 * 1024);
    // The package goes into a file only so minisign can sign it; the service fetches its bytes
    // from the portal.
    write_whole(tmp.path() / "package", package);
    // Signing also leaves package.minisig beside it in the temporary folder, not in the program's
    // folder.
    signature = key.sign(tmp.path() / "package");
    serve(manifest("0.5.0", portal.origin() + kPackagePath, base64(signature)));
    portal.on("GET", kPackagePath, reply(package));
  }

  // Registers the manifest handler again; the table tests call this once per row and expect each
  // row's manifest to be the one served.
  void serve(const std::string& manifest_text) {
    portal.on("GET", kManifestPath, reply(manifest_text, "application/json"));
  }

  // Unset so later tests, including those without this fixture, do not inherit the test authority.
  void TearDown() override { ::unsetenv("DOSSARIM_PORTAL_CA_FILE"); }

  // The settings as the program makes them from its configuration, for the test's folder.
  UpdaterSettings settings() {
    // Parsing goes through updater_settings_from_config so the configured endpoint and pubkey
    // forms are exercised. A parse failure is reported, and the test goes on with default
    // settings.
    auto configured = updater_settings_from_config(
        {{"endpoints", {portal.origin() + kManifestPath}}, {"pubkey", key.pubkey()}});
    EXPECT_TRUE(configured) << configured.error();
    UpdaterSettings s = configured.value_or(UpdaterSettings{});
    // These are set after parsing so each test starts from a known version, platform key and
    // program path; tests change them further on the returned copy.
    s.current_version = "0.4.0";
    s.target = "linux-x86_64";
    s.program = program;
    // With an interval of 0, every piece read produces a Progress event, which the first test
    // counts.
    s.transfer.progress_interval = std::chrono::milliseconds(0);  // report every piece
    // One resource table is shared by every service this fixture makes, though each service is
    // made separately.
    s.resources = resources;
    // Events arrive on the service's threads, hence the lock. Tests read events under the same
    // mutex.
    s.emit = [this](std::string_view event, const Json& payload) {
      std::lock_guard lock(mutex);
      events.emplace_back(std::string(event), payload);
    };
    return s;
  }

  // Runs one command and waits for its one reply.
  Outcome call(Service& service, const std::string& name, Json args = Json::object()) {
    // The request's name carries the plugin:updater| prefix, while handle is given the bare
    // command name.
    Request request{
        "plugin:updater|" + name, std::move(args), Caller{"main", "main", "", true}, {}};
    std::optional<Outcome> outcome;
    int replies = 0;
    // The lock is taken before handle and released only inside wait_for, so the callback cannot
    // record a reply and notify before the waiter is ready. Because the callback locks the same
    // mutex, the reply has to come from a thread other than the caller's.
    std::unique_lock lock(mutex);
    service.handle(name, request, [&](Outcome o) {
      std::lock_guard inner(mutex);
      outcome = std::move(o);
      ++replies;
      replied.notify_all();
    });
    // The 60-second wait guards against a service that never replies. Checking for exactly one
    // reply makes a double reply fail the test.
    EXPECT_TRUE(replied.wait_for(lock, std::chrono::seconds(60), [&] { return replies > 0; }))
        << name;
    EXPECT_EQ(replies, 1) << name;
    // A missing reply becomes an error outcome, so a caller's ASSERT on the outcome fails rather
    // than reading an empty optional.
    return outcome.value_or(std::unexpected(Json("no reply")));
  }

  // Makes a fresh service for one command. Commands that need an offer from an earlier check use
  // the overload that takes a service.
  Outcome call(const std::string& name, Json args = Json::object()) {
    auto service = make_updater_service(settings());
    return call(*service, name, std::move(args));
  }

  // When the check failed or offered nothing (a null result), this reports it and returns 0, so
  // later commands name a rid the service does not know.
  std::uint32_t offered_rid(Service& service) {
    auto offer = call(service, "check");
    EXPECT_TRUE(offer && offer->is_object()) << (offer ? offer->dump() : offer.error().dump());
    return offer && offer->is_object() ? (*offer)["rid"].get<std::uint32_t>() : 0;
  }

  // Files in the program's folder other than the program.
  std::vector<std::string> strays() const {
    std::vector<std::string> names;
    // Any temporary or backup file the service leaves beside the program shows up here.
    for (const auto& entry : fs::directory_iterator(program.parent_path())) {
      if (entry.path() != program) names.push_back(entry.path().filename().string());
    }
    return names;
  }

  // The sizes of the files that this process holds open in `folder`.
  static std::vector<std::uintmax_t> open_files_in(const fs::path& folder) {
    std::vector<std::uintmax_t> sizes;
    // Each entry of /proc/self/fd links to what that descriptor holds, and read_symlink gives its
    // path.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const fs::path target = fs::read_symlink(entry.path(), ec);
      // Descriptors that vanished meanwhile fail to read and are skipped. Targets without this
      // parent folder, such as sockets or files elsewhere, are skipped too.
      if (ec || target.parent_path() != folder) continue;
      struct stat st {};
      // stat through the descriptor link reaches the open file itself, so its size is known even
      // if its name is gone. Only regular files are counted, in the order the fd folder lists
      // them.
      if (::stat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        sizes.push_back(static_cast<std::uintmax_t>(st.st_size));
      }
    }
    return sizes;
  }

  // Not an ELF program, so a test can recognise the old version only by these exact bytes.
  static constexpr const char* kOldProgram = "#!/bin/sh\necho dossarim 0.4.0\n";

  testing_support::TempDir tmp;
  FakePortal portal;
  // Declared after tmp because members initialise in declaration order, and the key files are made
  // inside tmp's folder.
  KeyPair key{tmp.path(), "release"};
  fs::path program;
  std::string package;
  std::string signature;
  std::shared_ptr<ResourceTable> resources = std::make_shared<ResourceTable>();
  // Guards events and the reply state used inside call.
  std::mutex mutex;
  std::condition_variable replied;
  std::vector<std::pair<std::string, Json>> events;
};

// The full path on one service: the offer's fields mirror the manifest, download writes beside the
// program without touching it, and install puts the package in place with mode 0755 and leaves
// nothing else.
TEST_F(UpdaterServiceTest, NewerSignedReleaseIsOfferedDownloadedWithProgressAndInstalled) {
  auto service = make_updater_service(settings());
  auto offer = call(*service, "check");
  ASSERT_TRUE(offer) << offer.error();
  ASSERT_TRUE(offer->is_object()) << offer->dump();
  EXPECT_EQ((*offer)["currentVersion"], "0.4.0");
  EXPECT_EQ((*offer)["version"], "0.5.0");
  EXPECT_EQ((*offer)["date"], "2025-03-01T10:00:00Z");
  EXPECT_EQ((*offer)["body"], "Prazos mais claros.");
  EXPECT_EQ((*offer)["rawJson"]["platforms"]["linux-x86_64"]["url"],
            portal.origin() + kPackagePath);
  // Later commands name this rid to refer to the offered release.
  const auto rid = (*offer)["rid"].get<std::uint32_t>();

  auto downloaded = call(*service, "download", {{"rid", rid}});
  ASSERT_TRUE(downloaded) << downloaded.error();
  EXPECT_EQ(read_whole(program), kOldProgram) << "a download alone installs nothing";
  // The downloaded package is held open in the program's folder as one file of exactly the package
  // size, 300 * 1024 = 307200 bytes.
  EXPECT_EQ(open_files_in(program.parent_path()), std::vector<std::uintmax_t>{package.size()})
      << "the package waits in a file beside the program";

  const auto seen = [&] {
    std::lock_guard lock(mutex);
    return events;
  }();
  // Expects at least Started, two Progress events and Finished; with progress_interval 0, each
  // piece read is reported.
  ASSERT_GE(seen.size(), 4u) << "Started, several Progress, Finished";
  std::uint64_t chunks = 0;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const auto& [name, payload] = seen[i];
    EXPECT_EQ(name, kUpdaterDownloadEvent);
    EXPECT_EQ(payload["rid"], rid);
    const std::string kind = payload["event"];
    // Started must come first with the full length, and Finished last; everything between must be
    // Progress.
    if (i == 0) {
      EXPECT_EQ(kind, "Started");
      EXPECT_EQ(payload["data"]["contentLength"], package.size());
    } else if (i + 1 == seen.size()) {
      EXPECT_EQ(kind, "Finished");
    } else {
      ASSERT_EQ(kind, "Progress");
      chunks += payload["data"]["chunkLength"].get<std::uint64_t>();
    }
  }
  // The Progress chunk lengths must add up to the 307200 package bytes, so no piece was skipped or
  // counted twice.
  EXPECT_EQ(chunks, package.size());

  auto installed = call(*service, "install", {{"rid", rid}});
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read_whole(program), package);
  // The installed program keeps the 0755 mode of the file it replaced.
  EXPECT_EQ(fs::status(program).permissions(), fs::perms(0755));
  EXPECT_EQ(strays(), std::vector<std::string>{});
}

// Each row serves one manifest and asks a new service, set to that current version, for an offer.
// An offer is an object and no offer is null. The rows follow semantic-version precedence: a
// pre-release sorts before its release, build metadata is ignored, numbers compare numerically,
// numeric pre-release identifiers sort below alphanumeric ones, and a longer list wins when the
// shared part is equal.
TEST_F(UpdaterServiceTest, OnlyANewerVersionIsOffered) {
  struct Row {
    const char* name;
    const char* current;
    const char* release;
    bool offered;
  } rows[] = {
      {"same_version", "0.4.0", "0.4.0", false},
      {"older_patch", "0.4.0", "0.3.9", false},
      {"pre_release_of_current", "0.4.0", "0.4.0-rc.1", false},
      {"build_metadata_only", "0.4.0", "0.4.0+build.7", false},
      {"newer_patch_pre_release", "0.4.0", "0.4.1-alpha", true},
      {"leading_v", "0.4.0", "v0.5.0", true},
      {"numeric_not_textual", "0.4.0", "0.10.0", true},
      {"release_after_its_pre_release", "0.5.0-rc.1", "0.5.0", true},
      {"numeric_identifiers", "0.5.0-beta.2", "0.5.0-beta.11", true},
      {"numeric_below_alphanumeric", "0.5.0-beta.rc", "0.5.0-beta.11", false},
      {"longer_identifier_list", "0.5.0-alpha", "0.5.0-alpha.1", true},
  };
  for (const auto& row : rows) {
    // Only the manifest's version changes between rows; the url and signature stay the fixture's.
    serve(manifest(row.release, portal.origin() + kPackagePath, base64(signature)));
    auto s = settings();
    s.current_version = row.current;
    auto service = make_updater_service(s);
    auto outcome = call(*service, "check");
    ASSERT_TRUE(outcome) << row.name << ": " << outcome.error();
    if (row.offered) {
      ASSERT_TRUE(outcome->is_object()) << row.name;
      EXPECT_EQ((*outcome)["version"], row.release) << row.name;
      EXPECT_EQ((*outcome)["currentVersion"], row.current) << row.name;
    } else {
      // A null result, not an error, is how check says there is no update.
      EXPECT_TRUE(outcome->is_null()) << row.name << ": " << outcome->dump();
    }
  }
}

// Each row serves a package and a manifest signature to download_and_install on a fresh service.
// Each expects the refusal prefix, an unchanged program with mode 0755, and no leftover files.
TEST_F(UpdaterServiceTest, BadPackagesAreRefusedAndTheProgramStaysAsItWas) {
  KeyPair other(tmp.path(), "other");
  write_whole(tmp.path() / "other-package", "something else");
  // Replaces the single byte at index 1000 with 'X'. That index lies in the random filler past the
  // 64-byte header, and the size stays 307200.
  const std::string tampered = package.substr(0, 1000) + "X" + package.substr(1001);
  std::string altered_comment = signature;
  // 13 is the length of "release 0.5.0", the default trusted comment. Swapping in a string of the
  // same length changes only the trusted comment of an otherwise valid signature.
  altered_comment.replace(altered_comment.find("release 0.5.0"), 13, "release 9.9.9");

  struct Row {
    const char* name;
    std::string served;     // package bytes
    std::string signature;  // as the manifest carries it
    std::string error;      // start of the refusal
  } rows[] = {
      {"tampered_package", tampered, base64(signature),
       "the update was refused: the signature does not match the package"},
      {"signed_by_another_key", package, base64(other.sign(tmp.path() / "package")),
       "the update was refused: the signature was made by another key"},
      {"signature_of_another_file", package, base64(key.sign(tmp.path() / "other-package")),
       "the update was refused: the signature does not match the package"},
      {"trusted_comment_altered", package, base64(altered_comment),
       "the update was refused: the signature's trusted comment does not match"},
      {"tampered_under_legacy_signature", tampered,
       base64(key.sign(tmp.path() / "package", "release 0.5.0", true)),
       "the update was refused: the signature does not match the package"},
      {"unsigned", package, "", "the update was refused: the signature is malformed"},
      {"garbage_signature", package, "bm90IGEgc2lnbmF0dXJl",
       "the update was refused: the signature is malformed"},
  };
  // The package handler is set again on every row because the tampered rows serve other bytes than
  // the fixture's package.
  for (const auto& row : rows) {
    serve(manifest("0.5.0", portal.origin() + kPackagePath, row.signature));
    portal.on("GET", kPackagePath, reply(row.served));
    auto service = make_updater_service(settings());
    const auto rid = offered_rid(*service);
    auto outcome = call(*service, "download_and_install", {{"rid", rid}});
    ASSERT_FALSE(outcome) << row.name;
    // starts_with allows the service to add detail after the fixed refusal text.
    EXPECT_TRUE(outcome.error().get<std::string>().starts_with(row.error))
        << row.name << ": " << outcome.error();
    EXPECT_EQ(read_whole(program), kOldProgram) << row.name;
    EXPECT_EQ(fs::status(program).permissions(), fs::perms(0755)) << row.name;
    EXPECT_EQ(strays(), std::vector<std::string>{}) << row.name;
  }
}

// The pubkey setting may be the base64 of the whole public-key file or the bare key line, and a
// legacy-format signature verifies under the same key. Each row first rewrites the old program,
// because successful rows replace it, and each row uses a new service.
TEST_F(UpdaterServiceTest, TheConfiguredKeyDecides) {
  KeyPair other(tmp.path(), "other");
  struct Row {
    const char* name;
    std::string pubkey;
    std::optional<std::string> error;  // nullopt: installed
    bool legacy = false;               // the package signed in the legacy format
  } rows[] = {
      {"key_file_in_base64", key.pubkey(), std::nullopt},
      {"key_line", key.key_line(), std::nullopt},
      {"legacy_signature", key.pubkey(), std::nullopt, true},
      {"another_key", other.pubkey(),
       "the update was refused: the signature was made by another key"},
      {"no_key", "", "the update was refused: no public key is configured"},
      {"not_a_key", "bm90IGEga2V5", "the update was refused: the public key is not a minisign key"},
  };
  for (const auto& row : rows) {
    write_whole(program, kOldProgram);
    // Legacy rows sign the package file again with -l; the others reuse the fixture's
    // hashed-format signature.
    const std::string signed_as =
        row.legacy ? key.sign(tmp.path() / "package", "release 0.5.0", true) : signature;
    serve(manifest("0.5.0", portal.origin() + kPackagePath, base64(signed_as)));
    auto s = settings();
    s.pubkey = row.pubkey;
    auto service = make_updater_service(s);
    const auto rid = offered_rid(*service);
    auto outcome = call(*service, "download_and_install", {{"rid", rid}});
    // A nullopt error marks a row that must install; the program then holds the package bytes.
    if (!row.error) {
      ASSERT_TRUE(outcome) << row.name << ": " << outcome.error();
      EXPECT_EQ(read_whole(program), package) << row.name;
    } else {
      ASSERT_FALSE(outcome) << row.name;
      EXPECT_TRUE(outcome.error().get<std::string>().starts_with(*row.error))
          << row.name << ": " << outcome.error();
      EXPECT_EQ(read_whole(program), kOldProgram) << row.name;
    }
    EXPECT_EQ(strays(), std::vector<std::string>{}) << row.name;
  }
  EXPECT_EQ(key.pubkey().size(), 152u) << "the configured form is 152 characters";
}

// For each row, check alone must fail with a message containing the row's text. A manifest handler
// set by one row stays in place for the following rows.
TEST_F(UpdaterServiceTest, ManifestAndTransportFailuresAreErrors) {
  struct Row {
    const char* name;
    std::optional<Reply> manifest_reply;  // nullopt: keep the good manifest
    bool trust_test_ca;
    std::string error;  // text the message contains
  } rows[] = {
      {"missing_manifest", reply("nope", "text/plain", 404), true, "status 404"},
      {"not_json", reply("<html>", "text/html"), true,
       "invalid release manifest: not a JSON object"},
      {"no_version", reply(R"({"platforms": {}})", "application/json"), true,
       "invalid release manifest: no version"},
      {"bad_version", reply(R"({"version": "1.0", "platforms": {}})", "application/json"), true,
       "invalid version: 1.0"},
      {"no_package_for_platform",
       reply(R"({"version": "0.5.0", "platforms": {"windows-x86_64": {}}})", "application/json"),
       true, "the release 0.5.0 has no package for linux-x86_64"},
      {"package_over_http",
       reply(manifest("0.5.0", "http://127.0.0.1:1/p", base64("sig")), "application/json"), true,
       "the release's package address is not https"},
      {"untrusted_certificate", std::nullopt, false, "certificate"},
      {"redirect_to_plain_http", Reply::redirect("http://127.0.0.1:9/releases/latest.json"), true,
       "not supported"},
  };
  for (const auto& row : rows) {
    // The untrusted_certificate row sets no handler; it fails in the TLS handshake, so whatever
    // body the portal holds is never read.
    if (row.manifest_reply) portal.on("GET", kManifestPath, *row.manifest_reply);
    auto s = settings();
    // Clearing extra_ca_file drops the test authority that settings() took from
    // DOSSARIM_PORTAL_CA_FILE, so the portal's certificate no longer verifies.
    if (!row.trust_test_ca) s.transfer.extra_ca_file.clear();
    auto service = make_updater_service(s);
    auto outcome = call(*service, "check");
    ASSERT_FALSE(outcome) << row.name << ": " << (outcome ? outcome->dump() : "");
    EXPECT_NE(outcome.error().get<std::string>().find(row.error), std::string::npos)
        << row.name << ": " << outcome.error();
  }

  auto s = settings();
  s.endpoints = {"http://" + portal.origin().substr(8) + kManifestPath};
  auto service = make_updater_service(s);
  // Requests are cleared first, so any request recorded afterwards could only come from this
  // check.
  portal.clear_requests();
  auto plain_http = call(*service, "check");
  ASSERT_FALSE(plain_http);
  EXPECT_NE(plain_http.error().get<std::string>().find("only https addresses are allowed"),
            std::string::npos)
      << plain_http.error();
  // The portal saw no request at all, so the plain-http address was refused without ever being
  // asked.
  EXPECT_TRUE(portal.requests().empty()) << "a plain-http endpoint is never asked";
}

TEST_F(UpdaterServiceTest, EndpointsAreTriedInOrder) {
  auto s = settings();
  // The first endpoint answers 503 and the second serves the good manifest; the offer shows that a
  // failed endpoint moves the service on to the next one.
  s.endpoints = {portal.origin() + "/gone.json", portal.origin() + kManifestPath};
  portal.on("GET", "/gone.json", reply("down", "text/plain", 503));
  auto service = make_updater_service(s);
  auto offer = call(*service, "check");
  ASSERT_TRUE(offer) << offer.error();
  EXPECT_EQ((*offer)["version"], "0.5.0");
}

TEST_F(UpdaterServiceTest, InstallNeedsADownloadAndAWritableFolder) {
  auto service = make_updater_service(settings());
  const auto rid = offered_rid(*service);
  // The rid comes from a real offer, but nothing has been downloaded for it yet.
  auto early = call(*service, "install", {{"rid", rid}});
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), "the update has not been downloaded");
  // 999 names no offer this service made.
  auto unknown = call(*service, "install", {{"rid", 999}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "unknown resource id 999");

  // Permission bits do not stop root, so the read-only folder case is skipped; the checks above
  // have already run.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  ASSERT_TRUE(call(*service, "download", {{"rid", rid}}));
  // 0555 takes write permission off the folder, so nothing can be created beside the program.
  fs::permissions(program.parent_path(), fs::perms(0555));
  auto outcome = call(*service, "install", {{"rid", rid}});
  // Restored before any assertion, so a failing ASSERT cannot leave the folder unwritable for the
  // temporary directory's cleanup.
  fs::permissions(program.parent_path(), fs::perms(0755));
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().get<std::string>().starts_with(
      "cannot install the update: the program's folder " + program.parent_path().string() +
      " is not writable"))
      << outcome.error();
  EXPECT_EQ(read_whole(program), kOldProgram);
  EXPECT_EQ(strays(), std::vector<std::string>{});
}

// A package beyond the bound is refused: at once when its announced length says so (a
// 2 GB package, nothing of it read), else as soon as the stream passes the bound. Nothing
// is left beside the program, and the program stays as it was.
TEST_F(UpdaterServiceTest, PackagesBeyondTheBoundAreRefused) {
  Reply announced = reply(package);
  // 2 << 30 is 2147483648 bytes, announced while the body stays the 307200-byte package. Against a
  // bound of 1 << 30 (1073741824), the length alone decides the refusal.
  announced.announce_length = std::size_t{2} << 30;
  Reply streamed = reply(package);
  // A chunked body carries no length, so its size is known only by counting. Against a 102400-byte
  // bound, the 307200-byte stream crosses it partway, after some Progress events.
  streamed.chunked = true;
  struct Row {
    const char* name;
    Reply served;
    std::uint64_t bound;
    bool any_progress;  // whether any of the body was read before the refusal
  } rows[] = {
      {"announced_2_gigabytes", announced, std::uint64_t{1} << 30, false},
      {"streamed_without_length", streamed, 100 * 1024, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    portal.on("GET", kPackagePath, row.served);
    // Cleared so any_progress reflects this row only.
    events.clear();
    auto s = settings();
    s.max_package_bytes = row.bound;
    auto service = make_updater_service(s);
    const auto rid = offered_rid(*service);
    auto outcome = call(*service, "download_and_install", {{"rid", rid}});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "cannot download the update: the response of " + portal.origin() +
                                   " is larger than " + std::to_string(row.bound) + " bytes");
    std::lock_guard lock(mutex);
    // Read under the lock because the service emits events from its own threads.
    EXPECT_EQ(!events.empty(), row.any_progress) << events.size();
    EXPECT_EQ(read_whole(program), kOldProgram);
    EXPECT_EQ(strays(), std::vector<std::string>{});
    // No partial download stays open in the folder either.
    EXPECT_EQ(open_files_in(program.parent_path()), std::vector<std::uintmax_t>{});
  }
  // Within the bound, a streamed package installs like any other.
  portal.on("GET", kPackagePath, streamed);
  auto service = make_updater_service(settings());
  const auto rid = offered_rid(*service);
  auto outcome = call(*service, "download_and_install", {{"rid", rid}});
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(read_whole(program), package);
}

// A package whose download failed midway, or that a failed install left behind, never takes
// the program's place; a new download replaces the previous one.
TEST_F(UpdaterServiceTest, OnlyAWholeVerifiedDownloadIsInstalled) {
  auto service = make_updater_service(settings());
  const auto rid = offered_rid(*service);
  Reply cut = reply(package);
  // The portal ends the body after 1000 bytes, so the download fails partway.
  cut.cut_body_after = 1000;
  portal.on("GET", kPackagePath, cut);
  auto broken = call(*service, "download", {{"rid", rid}});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().get<std::string>().starts_with("cannot download the update: "))
      << broken.error();
  // A failed download does not count as downloaded, so install has nothing to use.
  auto early = call(*service, "install", {{"rid", rid}});
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), "the update has not been downloaded");

  portal.on("GET", kPackagePath, reply(package));
  ASSERT_TRUE(call(*service, "download", {{"rid", rid}}));
  // Two good downloads in a row leave a single open file of the package's size, so the second
  // replaced the first instead of adding to it.
  ASSERT_TRUE(call(*service, "download", {{"rid", rid}}));
  EXPECT_EQ(open_files_in(program.parent_path()), std::vector<std::uintmax_t>{package.size()});
  auto installed = call(*service, "install", {{"rid", rid}});
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read_whole(program), package);
  EXPECT_EQ(strays(), std::vector<std::string>{});
  EXPECT_EQ(open_files_in(program.parent_path()), std::vector<std::uintmax_t>{});
  // Install consumes the download: the held file is gone and a repeated install has nothing to
  // install.
  auto again = call(*service, "install", {{"rid", rid}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "the update has not been downloaded");
}

// Only a program for this machine takes the program's place, and only an AppImage takes an
// AppImage's: a validly signed package of another kind is refused before anything is
// replaced, and dropped.
TEST_F(UpdaterServiceTest, PackagesThatDoNotRunHereAreRefused) {
  // The program's own header is the template, so a row changes one field while the rest still
  // describes this machine.
  const std::string own = own_program_header();
  Elf64_Half own_machine = 0;
  // e_machine follows the 16-byte e_ident and the 2-byte e_type, at offset 18. It is read in this
  // machine's byte order and compared with EM_X86_64 to pick the other processor for the test row.
  std::memcpy(&own_machine, own.data() + EI_NIDENT + 2, sizeof own_machine);
  const bool on_x86_64 = own_machine == EM_X86_64;
  // Overwrites the header's bytes at the given offset and appends 4096 filler bytes. patched(0,
  // own) writes the header over itself, giving a plain valid program for this machine.
  const auto patched = [&](std::size_t at, std::string bytes) {
    std::string header = own;
    header.replace(at, bytes.size(), bytes);
    return header + random_bytes(4096);
  };
  // Writes a 16-bit value low byte first, as e_type and e_machine are stored in the header being
  // patched.
  const auto le16 = [](unsigned v) { return std::string{char(v & 0xFF), char(v >> 8)}; };
  // Built with an explicit length of 3, so the byte after "AI" is kept. The rows write it at
  // EI_ABIVERSION, offset 8 of e_ident.
  const std::string appimage_mark("AI\x02", 3);
  // Every refusal shares this prefix; current_platform_key() supplies the platform name, and the
  // row adds the reason.
  const std::string refused =
      "the update was refused: the package is not a program for " + current_platform_key() + ": ";
  struct Row {
    const char* name;
    std::string served;
    bool program_is_appimage;  // the file replaced is an AppImage ($APPIMAGE)
    std::string error;         // empty: installed
  } rows[] = {
      {"signed_text_file", "#!/bin/sh\necho 0.5.0\n", false, refused + "it is not an ELF program"},
      {"too_short",
       "\x7f"
       "ELF",
       false, refused + "it is not an ELF program"},
      {"another_processor", patched(EI_NIDENT + 2, le16(on_x86_64 ? EM_AARCH64 : EM_X86_64)), false,
       refused + "it is built for " + (on_x86_64 ? "aarch64" : "x86_64")},
      {"another_word_size", patched(EI_CLASS, std::string(1, char(ELFCLASS32))), false,
       refused + "it is a 32-bit program"},
      {"object_file", patched(EI_NIDENT, le16(ET_REL)), false, refused + "it is not an executable"},
      {"bare_program_for_an_appimage", patched(0, own), true,
       refused + "it is not an AppImage, as the program it would replace is"},
      {"appimage_for_an_appimage", patched(EI_ABIVERSION, appimage_mark), true, ""},
      {"program_for_a_program", patched(0, own), false, ""},
  };
  // Each row writes the old program (an AppImage-marked one when program_is_appimage), then signs
  // the served bytes with the configured key. With the signature valid, only the file's kind can
  // cause a refusal.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string old_program =
        row.program_is_appimage ? patched(EI_ABIVERSION, appimage_mark) : kOldProgram;
    write_whole(program, old_program);
    write_whole(tmp.path() / "served", row.served);
    serve(
        manifest("0.5.0", portal.origin() + kPackagePath, base64(key.sign(tmp.path() / "served"))));
    portal.on("GET", kPackagePath, reply(row.served));
    auto s = settings();
    // With s.program empty, the program to replace comes from APPIMAGE. It is set only around this
    // row's command and unset right after it.
    if (row.program_is_appimage) {
      s.program.clear();  // the program is the running AppImage's file
      ::setenv("APPIMAGE", program.c_str(), 1);
    }
    auto service = make_updater_service(s);
    const auto rid = offered_rid(*service);
    auto outcome = call(*service, "download_and_install", {{"rid", rid}});
    ::unsetenv("APPIMAGE");
    if (row.error.empty()) {
      ASSERT_TRUE(outcome) << outcome.error();
      EXPECT_EQ(read_whole(program), row.served);
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), row.error);
      EXPECT_EQ(read_whole(program), old_program);
      // A second install naming the same rid finds nothing downloaded, showing that the refused
      // package was dropped.
      EXPECT_EQ(call(*service, "install", {{"rid", rid}}).error(),
                "the update has not been downloaded")
          << "a refused package is dropped";
    }
    EXPECT_EQ(strays(), std::vector<std::string>{});
    // The refused package is not left open in the program's folder either.
    EXPECT_EQ(open_files_in(program.parent_path()), std::vector<std::uintmax_t>{});
  }
}

// Once an update replaced the program, this process still runs the old one: a further
// download or install asks for a restart and leaves the new program alone.
TEST_F(UpdaterServiceTest, ASecondUpdateAsksForARestart) {
  const std::string restart = "the program has been updated: restart it to finish the update";
  auto service = make_updater_service(settings());
  // Two offers from one service. The second is downloaded first, so it is still waiting when the
  // first is installed.
  const auto first = offered_rid(*service);
  const auto waiting = offered_rid(*service);
  ASSERT_TRUE(call(*service, "download", {{"rid", waiting}}));
  auto installed = call(*service, "download_and_install", {{"rid", first}});
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read_whole(program), package);

  // A third offer made after the install; every row below names a rid on this same service.
  const auto again = offered_rid(*service);
  struct Row {
    const char* name;
    const char* command;
    std::uint32_t rid;
  } rows[] = {
      {"install_of_an_earlier_download", "install", waiting},
      {"download", "download", again},
      {"download_and_install", "download_and_install", again},
  };
  for (const auto& row : rows) {
    auto outcome = call(*service, row.command, {{"rid", row.rid}});
    ASSERT_FALSE(outcome) << row.name;
    EXPECT_EQ(outcome.error(), restart) << row.name;
  }
  // None of the refused commands changed the newly installed program.
  EXPECT_EQ(read_whole(program), package);
  EXPECT_EQ(strays(), std::vector<std::string>{});
  EXPECT_EQ(open_files_in(program.parent_path()), std::vector<std::uintmax_t>{})
      << "the earlier download is dropped";
}

// A running program whose file was replaced (here another process, its file renamed over)
// is named by a link to a deleted file: the update asks for a restart instead of naming the
// link as missing.
TEST_F(UpdaterServiceTest, AProgramReplacedWhileRunningAsksForARestart) {
  // A copy of /bin/sleep, running for 60 seconds, plays the program whose file gets replaced.
  const fs::path running = tmp.path() / "other-bin" / "sleep";
  fs::create_directories(running.parent_path());
  fs::copy_file("/bin/sleep", running);
  fs::permissions(running, fs::perms(0755));
  pid_t pid = 0;
  std::string seconds = "60";
  char* argv[] = {const_cast<char*>(running.c_str()), seconds.data(), nullptr};
  ASSERT_EQ(::posix_spawn(&pid, running.c_str(), nullptr, nullptr, argv, environ), 0);
  write_whole(running.string() + ".new", package);
  // rename points the path at a new file while the running process keeps its old one, so
  // /proc/<pid>/exe now names a deleted file.
  fs::rename(running.string() + ".new", running);

  auto s = settings();
  // The service is told the program is the child's /proc link rather than a path in the folder.
  s.program = "/proc/" + std::to_string(pid) + "/exe";
  auto service = make_updater_service(s);
  const auto rid = offered_rid(*service);
  auto outcome = call(*service, "download", {{"rid", rid}});
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // The child was killed and reaped just above, before any ASSERT could return early and leave it
  // running.
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "the program has been updated: restart it to finish the update");
  // The file that took the program's place is untouched by the refused download.
  EXPECT_EQ(read_whole(running), package);
}

TEST(UpdaterSettingsTest, ReadsTheConfigurationEntry) {
  auto settings = updater_settings_from_config(
      {{"endpoints", {"https://releases.example/releases/latest.json"}}, {"pubkey", "KEY"}});
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(settings->endpoints,
            std::vector<std::string>{"https://releases.example/releases/latest.json"});
  EXPECT_EQ(settings->pubkey, "KEY");
  // endpoints must be an array: a lone string is rejected, and so is an entry that is an array
  // rather than an object.
  EXPECT_FALSE(updater_settings_from_config({{"endpoints", "https://x"}}));
  EXPECT_FALSE(updater_settings_from_config(Json::array()));
  // Matches the current_version that the fixture sets by hand.
  EXPECT_EQ(program_version(), "0.4.0");
}

// Development builds trust the local test servers' authority that DOSSARIM_PORTAL_CA_FILE
// names, as the portal client does; verification stays on.
TEST(UpdaterSettingsTest, DevelopmentBuildsTrustTheTestAuthority) {
  // The variable is read when the settings are made. With it set, they carry its path as
  // extra_ca_file; without it, the field is empty.
  const Json entry = {{"endpoints", {"https://releases.example/releases/latest.json"}}};
  ::setenv("DOSSARIM_PORTAL_CA_FILE", "/srv/test-ca.pem", 1);
  auto with = updater_settings_from_config(entry);
  ::unsetenv("DOSSARIM_PORTAL_CA_FILE");
  auto without = updater_settings_from_config(entry);
  ASSERT_TRUE(with && without);
  EXPECT_EQ(with->transfer.extra_ca_file, "/srv/test-ca.pem");
  EXPECT_EQ(without->transfer.extra_ca_file, "");
}

}  // namespace
