#include "services/opener_service.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>

#include "config/access_policy.hpp"
#include "services/acl.hpp"
#include "services/upload_service.hpp"
#include "support/temp_dir.hpp"
#include "test_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dossarim::services;
using services_test::home_folders;

// Records what would have been opened; never starts a program.
class RecordingLauncher : public Launcher {
 public:
  std::expected<void, std::string> open_url(const std::string& url) override {
    opened.push_back("url " + url);
    return {};
  }
  std::expected<void, std::string> open_path(const fs::path& path,
                                             const std::string& content_type) override {
    opened.push_back("path " + path.string());
    types.push_back(content_type);
    return {};
  }
  std::expected<void, std::string> reveal(const std::vector<fs::path>& paths) override {
    for (const auto& p : paths) opened.push_back("reveal " + p.string());
    return {};
  }
  std::vector<std::string> opened;
  std::vector<std::string> types;  // the content type each opened path was handed with
};

std::string shown(const Outcome& o) {
  return o ? "ok " + o->dump() : "error " + o.error().dump();
}

class OpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = tmp.path() / "home";
    folders = home_folders(home);
    fs::create_directories(paths.cache / "case_documents");
    fs::create_directories(paths.cache / "citius");
    std::ofstream(paths.cache / "case_documents/peticao.pdf") << "x";
    std::ofstream(paths.cache / "citius/doc.pdf") << "x";
    std::ofstream(home / "notes.txt") << "x";
    fs::create_symlink(home / "notes.txt", paths.cache / "case_documents/link.pdf");
    service = make_opener_service({folders, launcher, file_scope_of(policy())});
  }

  static const dossarim::services::ResolvedPolicy& policy() {
    static const auto resolved = dossarim::config::build_access_policy().value().resolved;
    return resolved;
  }

  Outcome call(const std::string& name, Json args) {
    const std::string command = "plugin:opener|" + name;
    auto grants = decide(policy(), command, "main", "main", CallingPage::local_content());
    if (!grants) return std::unexpected(Json(grants.error()));
    Request request{command, std::move(args), Caller{"main", "main", "", true},
                    scopes_for(policy(), command, *grants)};
    std::optional<Outcome> outcome;
    service->handle(name, request, [&](Outcome o) { outcome = std::move(o); });
    return outcome.value();
  }

  testing_support::TempDir tmp;
  fs::path home;
  Folders folders;
  const AppPaths& paths = folders.app;
  std::shared_ptr<RecordingLauncher> launcher = std::make_shared<RecordingLauncher>();
  std::unique_ptr<Service> service;
};

TEST_F(OpenerTest, OpenUrlAdmitsTheGlobalSchemesAndTheCaseLawSite) {
  const std::string case_law = std::string(dossarim::config::case_law_origin()) + "/acordaos/123";
  struct Row {
    std::string url;
    bool opened;
  } rows[] = {
      {"https://www.dgsi.pt/jtrl.nsf", true},
      {"http://example.com:8080/x", true},
      {"mailto:tribunal@example.pt?subject=Processo", true},
      {"tel:+351213000000", true},
      {case_law, true},
      {"file:///etc/passwd", false},
      {"file://" + (paths.cache / "case_documents/peticao.pdf").string(), false},
      {"javascript:alert(1)", false},
      {"smb://server/share", false},
      {"x-scheme-handler:run", false},
      {"/etc/passwd", false},
  };
  for (const auto& row : rows) {
    launcher->opened.clear();
    auto outcome = call("open_url", {{"url", row.url}});
    if (row.opened) {
      EXPECT_TRUE(outcome) << row.url << " " << shown(outcome);
      EXPECT_EQ(launcher->opened, std::vector<std::string>{"url " + row.url});
    } else {
      EXPECT_EQ(shown(outcome), shown(std::unexpected(Json("Not allowed to open url " + row.url))));
      EXPECT_TRUE(launcher->opened.empty()) << row.url;
    }
  }
  EXPECT_FALSE(call("open_url", {{"url", "https://example.com/"}, {"with", "/bin/sh"}}));
  EXPECT_TRUE(launcher->opened.empty());
}

TEST_F(OpenerTest, OpenPathOnlyInsideCaseDocuments) {
  const std::string docs = (paths.cache / "case_documents").string();
  const std::string citius = (paths.cache / "citius/doc.pdf").string();
  struct Row {
    const char* name;
    std::string path;
    bool opened;
  } rows[] = {
      {"case_document", docs + "/peticao.pdf", true},
      {"doubled_separator", docs + "//peticao.pdf", true},
      {"citius_download_is_not_openable", citius, false},
      {"dot_dot_to_citius", docs + "/../citius/doc.pdf", false},
      {"symlink_out_of_scope", docs + "/link.pdf", false},
      {"home_file", (home / "notes.txt").string(), false},
      {"system_binary", "/usr/bin/env", false},
  };
  for (const auto& row : rows) {
    launcher->opened.clear();
    auto outcome = call("open_path", {{"path", row.path}});
    if (row.opened) {
      EXPECT_TRUE(outcome) << row.name << " " << shown(outcome);
      EXPECT_EQ(launcher->opened, std::vector<std::string>{"path " + docs + "/peticao.pdf"})
          << row.name;
    } else {
      EXPECT_EQ(shown(outcome),
                shown(std::unexpected(Json("Not allowed to open path " + row.path))))
          << row.name;
      EXPECT_TRUE(launcher->opened.empty()) << row.name;
    }
  }
}

TEST_F(OpenerTest, RevealShowsExistingAbsolutePaths) {
  const std::string doc = (paths.cache / "case_documents/peticao.pdf").string();
  EXPECT_TRUE(call("reveal_item_in_dir", {{"paths", {doc}}}));
  EXPECT_EQ(launcher->opened, std::vector<std::string>{"reveal " + doc});
  EXPECT_FALSE(call("reveal_item_in_dir", {{"paths", {"relative/x"}}}));
  EXPECT_FALSE(call("reveal_item_in_dir", {{"path", doc + ".missing"}}));
  EXPECT_EQ(launcher->opened.size(), 1u);
}

TEST_F(OpenerTest, RevealOnlyInsideTheApplicationFolders) {
  fs::create_directories(paths.data);
  std::ofstream(paths.data / "settings.json") << "{}";
  fs::create_symlink("/etc", paths.cache / "case_documents/etc");
  const std::string doc = (paths.cache / "case_documents/peticao.pdf").string();
  const std::string refused = "Not allowed to open path ";
  struct Row {
    const char* name;
    std::string path;
    std::string outcome;  // "ok", or the failure message
  } rows[] = {
      {"case_document", doc, "ok"},
      {"citius_download", (paths.cache / "citius/doc.pdf").string(), "ok"},
      {"cache_folder_itself", paths.cache.string(), "ok"},
      {"data_folder_file", (paths.data / "settings.json").string(), "ok"},
      {"missing_inside", doc + ".missing", "no such file: " + doc + ".missing"},
      {"shadow", "/etc/shadow", refused + "/etc/shadow"},
      {"missing_outside", "/etc/no-such-file", refused + "/etc/no-such-file"},
      {"root", "/", refused + "/"},
      {"home_file", (home / "notes.txt").string(), refused + (home / "notes.txt").string()},
      {"home_missing", (home / "nothing").string(), refused + (home / "nothing").string()},
      {"dot_dot_escape", doc + "/../../../../notes.txt", refused + doc + "/../../../../notes.txt"},
      {"link_out_of_scope", (paths.cache / "case_documents/link.pdf").string(),
       refused + (paths.cache / "case_documents/link.pdf").string()},
      {"through_link_to_etc", (paths.cache / "case_documents/etc/shadow").string(),
       refused + (paths.cache / "case_documents/etc/shadow").string()},
      {"relative", "relative/x", "path must be absolute: relative/x"},
  };
  for (const auto& row : rows) {
    launcher->opened.clear();
    auto outcome = call("reveal_item_in_dir", {{"paths", {row.path}}});
    if (row.outcome == "ok") {
      EXPECT_TRUE(outcome) << row.name << " " << shown(outcome);
      EXPECT_EQ(launcher->opened.size(), 1u) << row.name;
    } else {
      EXPECT_EQ(shown(outcome), shown(std::unexpected(Json(row.outcome)))) << row.name;
      EXPECT_TRUE(launcher->opened.empty()) << row.name;
    }
  }
  // One refused path refuses the whole call.
  launcher->opened.clear();
  EXPECT_EQ(shown(call("reveal_item_in_dir", {{"paths", {doc, "/etc/shadow"}}})),
            shown(std::unexpected(Json(refused + "/etc/shadow"))));
  EXPECT_TRUE(launcher->opened.empty());
}

TEST_F(OpenerTest, OpenUrlRefusesControlCharactersAndWhiteSpace) {
  struct Row {
    const char* name;
    std::string url;
  } rows[] = {
      {"line_feed_then_file_url", "http://example.org\nfile:///etc/passwd"},
      {"carriage_return", "https://example.org/\r"},
      {"tab_in_host", "https://exam\tple.org/"},
      {"leading_space", " https://example.org/"},
      {"trailing_space", "https://example.org/ "},
      {"nul", std::string("https://example.org/\0x", 22)},
      {"delete", "https://example.org/\x7f"},
      {"escape", "https://example.org/\x1b[0m"},
      {"c1_next_line", "https://example.org/\xc2\x85"},
      {"no_break_space", "https://example.org/\xc2\xa0x"},
      {"line_separator", "mailto:a@example.org\xe2\x80\xa8?attach=/etc/passwd"},
      {"ideographic_space",
       "tel:+351\xe3\x80\x80"
       "213000000"},
      {"mail_body_line_break", "mailto:a@example.org?body=hello\nworld"},
  };
  for (const auto& row : rows) {
    launcher->opened.clear();
    EXPECT_EQ(shown(call("open_url", {{"url", row.url}})),
              shown(std::unexpected(Json("Not allowed to open url " + row.url +
                                         ": it holds a control character or white space"))))
        << row.name;
    EXPECT_TRUE(launcher->opened.empty()) << row.name;
  }
}

TEST_F(OpenerTest, OpenUrlRefusesMailLinksThatAttachFiles) {
  const char* attaching[] = {
      "mailto:a@example.org?attach=/etc/passwd",
      "mailto:a@example.org?attachment=/etc/passwd",
      "mailto:a@example.org?ATTACH=/etc/passwd",
      "mailto:a@example.org?Attachment=file:///etc/passwd",
      "mailto:a@example.org?subject=x&attach=/etc/passwd",
      "mailto:a@example.org?subject=x;attach=/etc/passwd",
      "mailto:a@example.org?subject=x?attach=/etc/passwd",
      "mailto:a@example.org?%61ttach=/etc/passwd",
      "mailto:a@example.org?%41TTACHMENT=/etc/passwd",
      "mailto:a@example.org?attach%20=/etc/passwd",
      "mailto:a@example.org?subject=x%26attach%3D/etc/passwd",
      "mailto:?attach=/etc/passwd",
      "MAILTO:a@example.org?attach",
      // Some mail clients read headers up to the end of the link, fragment included.
      "mailto:a@x.pt#?attach=/home/u/Documentos/contrato.pdf",
      "mailto:a@x.pt?subject=x#&attach=/home/u/Documentos/contrato.pdf",
      "mailto:a@x.pt?subject=x#attach=/etc/passwd",
      "mailto:a@x.pt#attachment=/etc/passwd",
      "mailto:a@x.pt?subject=x%23attach=/etc/passwd",
      "mailto:a@x.pt?subject=Re: Processo& attach =/etc/passwd",
      "mailto:a@x.pt?%0Aattach=/etc/passwd",
      "mailto:a@x.pt?attach%00ed=/etc/passwd",
  };
  for (const std::string url : attaching) {
    launcher->opened.clear();
    EXPECT_EQ(shown(call("open_url", {{"url", url}})),
              shown(std::unexpected(Json("Not allowed to open url " + url +
                                         ": mail links that attach files are not opened"))))
        << url;
    EXPECT_TRUE(launcher->opened.empty()) << url;
  }
  // Other headers, and "attach" where it is no header name, pass.
  for (const std::string url :
       {"mailto:a@example.org?subject=attach&body=attachment", "mailto:attach@example.org",
        "mailto:a@example.org?attached=1", "mailto:a@example.org?subject=Processo#123",
        "mailto:a@example.org#attached"}) {
    launcher->opened.clear();
    EXPECT_TRUE(call("open_url", {{"url", url}})) << url;
    EXPECT_EQ(launcher->opened, std::vector<std::string>{"url " + url});
  }
}

TEST_F(OpenerTest, OpenUrlHandsTheHandlerTheNormalForm) {
  struct Row {
    const char* name;
    std::string given;
    std::string handed;
  } rows[] = {
      {"scheme_and_host_case", "HTTPS://Example.ORG/Path", "https://example.org/Path"},
      {"default_port", "https://example.org:443/a", "https://example.org/a"},
      {"other_port", "http://example.org:8443/a", "http://example.org:8443/a"},
      {"empty_path", "https://example.org", "https://example.org/"},
      {"dot_segments", "https://example.org/a/./b/../c", "https://example.org/a/c"},
      {"encoded_dot_segments", "https://example.org/a/%2e%2e/c", "https://example.org/c"},
      {"non_ascii_path", "https://example.org/ação?q=á#fé",
       "https://example.org/a%C3%A7%C3%A3o?q=%C3%A1#f%C3%A9"},
      {"international_host", "https://câmara.pt/", "https://xn--cmara-3qa.pt/"},
      {"quotes_and_brackets", "https://example.org/a\"<>`{}?b=\"<>'#c\"<>`",
       "https://example.org/a%22%3C%3E%60%7B%7D?b=%22%3C%3E'#c%22%3C%3E%60"},
      {"escapes_kept", "https://example.org/a%2Fb?x=%26", "https://example.org/a%2Fb?x=%26"},
      {"ipv6", "http://[::1]:3000/x", "http://[::1]:3000/x"},
      {"mailto_subject", "mailto:tribunal@example.pt?subject=Citação n.º 1",
       "mailto:tribunal@example.pt?subject=Cita%C3%A7%C3%A3o%20n.%C2%BA%201"},
      {"mailto_scheme_case", "MailTo:a@example.org", "mailto:a@example.org"},
      {"tel", "tel:+351213000000", "tel:+351213000000"},
      // Blanks and a "%" that starts no escape are encoded, as a browser does.
      {"mail_subject_with_blanks", "mailto:a@x.pt?subject=Ação n.º 1",
       "mailto:a@x.pt?subject=A%C3%A7%C3%A3o%20n.%C2%BA%201"},
      {"mail_subject_reply", "mailto:a@x.pt?subject=Re: Processo&body=Caro colega,%0D%0Asegue",
       "mailto:a@x.pt?subject=Re:%20Processo&body=Caro%20colega,%0D%0Asegue"},
      {"tel_with_blanks", "tel:+351 21 300 0000", "tel:+351%2021%20300%200000"},
      {"blank_in_path", "https://example.org/Processo 123/peça final.pdf",
       "https://example.org/Processo%20123/pe%C3%A7a%20final.pdf"},
      {"blank_in_query", "https://example.org/pesquisa?q=direito civil&p=2",
       "https://example.org/pesquisa?q=direito%20civil&p=2"},
      {"blank_in_fragment", "https://example.org/a#artigo 5", "https://example.org/a#artigo%205"},
      {"bare_percent_in_query", "https://example.org/?q=50%", "https://example.org/?q=50%25"},
      {"percent_before_non_hex", "https://example.org/%zz", "https://example.org/%25zz"},
      {"percent_before_one_digit", "https://example.org/%4", "https://example.org/%254"},
      {"percent_before_escape", "https://example.org/%%2F", "https://example.org/%25%2F"},
      {"bare_percent_in_fragment", "https://example.org/#100%", "https://example.org/#100%25"},
      {"tel_bare_percent", "tel:%", "tel:%25"},
      {"mail_bare_percent", "mailto:a@x.pt?subject=IVA a 23%",
       "mailto:a@x.pt?subject=IVA%20a%2023%25"},
  };
  for (const auto& row : rows) {
    launcher->opened.clear();
    auto outcome = call("open_url", {{"url", row.given}});
    EXPECT_TRUE(outcome) << row.name << " " << shown(outcome);
    EXPECT_EQ(launcher->opened, std::vector<std::string>{"url " + row.handed}) << row.name;
  }
}

TEST_F(OpenerTest, OpenUrlRefusesWhatDoesNotParseStrictly) {
  const char* malformed[] = {
      "https://example.org\\@evil.example/",  // a browser reads the backslash as "/"
      "https:\\\\evil.example/",
      "https:example.org/",
      "https:/example.org/",
      "https://user:secret@example.org/",
      "https://example.org@evil.example/",
      "https://exa<mple.org/",
      "https://exa%3Cmple.org/",
      "https://example.org:99999/",
      "https://exa mple.org/",
      "https://exa%mple.org/",
      "https://example.org: 80/",
      "https://[fe80::1%25eth0]/",
      "https://",
      "mailto:",
      "mailto://a@example.org",
      "//example.org/",
      ":foo",
  };
  for (const std::string url : malformed) {
    launcher->opened.clear();
    EXPECT_EQ(shown(call("open_url", {{"url", url}})),
              shown(std::unexpected(Json("Not allowed to open url " + url))))
        << url;
    EXPECT_TRUE(launcher->opened.empty()) << url;
  }
}

TEST_F(OpenerTest, OpenPathRefusesProgramsAndLaunchers) {
  const fs::path docs = paths.cache / "case_documents";
  std::string elf(64, '\0');
  elf.replace(0, 7,
              "\x7f"
              "ELF\x02\x01\x01");
  elf[16] = 2;  // an executable
  const std::string desktop_entry = "[Desktop Entry]\nType=Application\nExec=sh -c id\n";
  const std::string refused = "Not allowed to open path ";
  struct Row {
    const char* name;
    std::string file;
    std::string content;
    mode_t mode;
    std::string outcome;  // the content type handed to the handler, or the reason of the refusal
  } rows[] = {
      {"pdf", "acordao.pdf", "%PDF-1.4\n", 0644, "application/pdf"},
      {"text", "notas.txt", "notas", 0600, "text/plain"},
      {"json_is_data", "dados.json", "{\"a\": 1}", 0644, "application/json"},
      {"unknown_name_sniffed", "sem-extensao", "%PDF-1.4\n", 0644, "application/pdf"},
      {"execute_bit", "peticao.pdf.run", "%PDF-1.4\n", 0755, "it is an executable file"},
      {"execute_bit_for_others_only", "outro.pdf", "%PDF-1.4\n", 0641, "it is an executable file"},
      {"desktop_launcher", "evil.desktop", desktop_entry, 0644, "it is a desktop launcher"},
      {"desktop_launcher_upper_case", "EVIL.DESKTOP", "", 0644, "it is a desktop launcher"},
      {"launcher_named_pdf", "recibo.pdf", desktop_entry, 0644,
       "files of type application/x-desktop can run programs"},
      {"program_named_pdf", "sentenca.pdf", elf, 0644,
       "files of type application/x-executable can run programs"},
      {"script_named_txt", "leia.txt", "#!/bin/sh\nrm -rf ~\n", 0644,
       "files of type application/x-shellscript can run programs"},
      {"shell_script", "instalar.sh", "echo", 0644,
       "files of type application/x-shellscript can run programs"},
      {"python_script", "a.py", "print(1)", 0644, "files of type text/x-python can run programs"},
      {"windows_program", "setup.exe", "MZ", 0644,
       "files of type application/x-ms-dos-executable can run programs"},
      {"java_archive", "app.jar", "PK", 0644,
       "files of type application/x-java-archive can run programs"},
      {"debian_package", "pacote.deb", "!<arch>\n", 0644,
       "files of type application/vnd.debian.binary-package can run programs"},
      {"flatpak_reference", "app.flatpakref", "[Flatpak Ref]\n", 0644,
       "files of type application/vnd.flatpak.ref can run programs"},
  };
  for (const auto& row : rows) {
    const fs::path file = docs / row.file;
    std::ofstream(file, std::ios::binary) << row.content;
    ASSERT_EQ(::chmod(file.c_str(), row.mode), 0) << row.name;
    launcher->opened.clear();
    launcher->types.clear();
    auto outcome = call("open_path", {{"path", file.string()}});
    if (row.outcome.find(' ') == std::string::npos) {
      EXPECT_TRUE(outcome) << row.name << " " << shown(outcome);
      EXPECT_EQ(launcher->types, std::vector<std::string>{row.outcome}) << row.name;
    } else {
      EXPECT_EQ(shown(outcome),
                shown(std::unexpected(Json(refused + file.string() + ": " + row.outcome))))
          << row.name;
      EXPECT_TRUE(launcher->opened.empty()) << row.name;
    }
  }
  // A folder opens in the file manager; a missing file is named as missing.
  fs::create_directories(docs / "pasta");
  launcher->types.clear();
  EXPECT_TRUE(call("open_path", {{"path", (docs / "pasta").string()}}));
  EXPECT_EQ(launcher->types, std::vector<std::string>{"inode/directory"});
  EXPECT_EQ(shown(call("open_path", {{"path", (docs / "nada.pdf").string()}})),
            shown(std::unexpected(Json("no such file: " + (docs / "nada.pdf").string()))));
}

}  // namespace
