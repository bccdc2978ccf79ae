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

  // Writes `content` into the case folder as `name` and opens it: the content type handed to
  // the handler, or the reason of the refusal (after "Not allowed to open path <path>: ").
  std::string open_document(const std::string& name, const std::string& content) {
    const fs::path file = paths.cache / "case_documents" / name;
    std::ofstream(file, std::ios::binary) << content;
    launcher->opened.clear();
    launcher->types.clear();
    auto outcome = call("open_path", {{"path", file.string()}});
    if (outcome) return launcher->types.empty() ? "nothing handed" : launcher->types.front();
    const std::string refused = "Not allowed to open path " + file.string() + ": ";
    const std::string error = outcome.error().get<std::string>();
    if (!launcher->opened.empty()) return "opened although refused: " + error;
    return error.starts_with(refused) ? error.substr(refused.size()) : "other error: " + error;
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

// The first bytes of a ZIP archive whose first entry is `name`, stored with `data`: what
// content sniffing reads of ZIP-based documents.
std::string zip_head(const std::string& name, const std::string& data) {
  auto le16 = [](std::size_t v) { return std::string{char(v & 0xFF), char((v >> 8) & 0xFF)}; };
  auto le32 = [&](std::size_t v) { return le16(v & 0xFFFF) + le16(v >> 16); };
  return std::string("PK\x03\x04", 4) + le16(10) + le16(0) + le16(0) + le16(0) + le16(0) + le32(0) +
         le32(data.size()) + le32(data.size()) + le16(name.size()) + le16(0) + name + data;
}

TEST_F(OpenerTest, OpenPathOpensOnlyDocuments) {
  const std::string ole =
      std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(504, '\0');
  const std::string mail = "From: a@x.pt\r\nTo: b@x.pt\r\nSubject: Processo\r\n\r\nSegue.\r\n";
  const std::string html = "<!DOCTYPE html><html><script>alert(1)</script></html>";
  const std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>";
  const std::string not_opened = " are not opened";
  struct Row {
    const char* name;
    std::string file;
    std::string content;
    std::string outcome;  // the content type handed to the handler, or the reason of the refusal
  } rows[] = {
      {"pdf", "sentenca.pdf", "%PDF-1.7\n", "application/pdf"},
      {"png", "digitalizacao.png", "\x89PNG\r\n\x1A\n", "image/png"},
      {"jpeg", "foto.jpg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"opendocument", "peticao.odt",
       zip_head("mimetype", "application/vnd.oasis.opendocument.text"),
       "application/vnd.oasis.opendocument.text"},
      {"office_open_xml", "contrato.docx", zip_head("[Content_Types].xml", "<Types/>"),
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"office_open_xml_sheet", "custas.xlsx", zip_head("[Content_Types].xml", "<Types/>"),
       "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"older_office", "procuracao.doc", ole, "application/msword"},
      {"older_office_sheet", "honorarios.xls", ole, "application/vnd.ms-excel"},
      {"rtf", "minuta.rtf", "{\\rtf1\\ansi Minuta}", "application/rtf"},
      {"plain_text", "notas.txt", "Prazo: 10 dias.", "text/plain"},
      {"csv", "prazos.csv", "processo,prazo\n1/24,10\n", "text/csv"},
      {"mail_message", "citacao.eml", mail, "message/rfc822"},
      {"zip_archive", "anexos.zip", zip_head("a.pdf", "%PDF-1.4\n"), "application/zip"},
      {"empty_text", "vazio.txt", "", "text/plain"},
      // Scripts that a browser runs as a local file.
      {"html", "pagina.html", html, "files of type text/html" + not_opened},
      {"html_named_txt", "leia.txt", html, "files of type text/html" + not_opened},
      {"xhtml", "pagina.xhtml", "<html xmlns=\"http://www.w3.org/1999/xhtml\"/>",
       "files of type application/xhtml+xml" + not_opened},
      {"svg", "logo.svg", svg, "files of type image/svg+xml" + not_opened},
      {"svg_named_png", "logo.png", svg, "files of type image/svg+xml" + not_opened},
      // Installer and mount prompts.
      {"snap", "app.snap", "hsqs", "files of type application/vnd.snap" + not_opened},
      {"firefox_extension", "addon.xpi", zip_head("manifest.json", "{}"),
       "files of type application/x-xpinstall" + not_opened},
      {"disc_image", "disco.iso", std::string(64, '\0'),
       "files of type application/x-cd-image" + not_opened},
      // Code of other kinds.
      {"php", "index.php", "<?php system($_GET['c']);",
       "files of type application/x-php" + not_opened},
      {"python_bytecode", "m.pyc", "\x6F\x0D\x0D\x0A",
       "files of type application/x-python-bytecode" + not_opened},
      {"vbscript", "macro.vbs", "MsgBox 1", "files of type text/vbscript" + not_opened},
      {"macro_document", "contrato.docm", zip_head("[Content_Types].xml", "<Types/>"),
       "files of type application/vnd.ms-word.document.macroEnabled.12" + not_opened},
      {"postscript_image", "figura.eps", "%!PS-Adobe-3.0 EPSF-3.0\n",
       "files of type image/x-eps" + not_opened},
      // Names another system's emulator may claim: text under a name that says nothing of it
      // never reaches a program that might pick its own handling by the name.
      {"batch", "correr.bat", "@echo off\r\ndel *.*\r\n",
       "its name does not say what kind of document it is"},
      {"command", "correr.cmd", "@echo off\r\n",
       "its name does not say what kind of document it is"},
      {"html_application", "app.hta", html, "files of type text/html" + not_opened},
      {"script_file", "job.wsf", "<job><script language=\"VBScript\">MsgBox 1</script></job>",
       "files of type text/html" + not_opened},
      {"unknown_name_text", "LEIA-ME", "Leia.",
       "its name does not say what kind of document it is"},
      {"unknown_name_pdf", "sem-extensao", "%PDF-1.4\n", "application/pdf"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(open_document(row.file, row.content), row.outcome) << row.name;
  }
}

// XML opens unless a browser would show it as a web page: judged by its root element, by
// every namespace it declares, by a style sheet it names and by its document type.
TEST_F(OpenerTest, OpenPathOpensXmlWithoutWebContent) {
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  const std::string script =
      "<h:script xmlns:h=\"http://www.w3.org/1999/xhtml\">alert(1)</h:script>";
  // A declaration that the reader's 64 KiB pieces cut in two, 20 bytes into it.
  const std::string opening = head + "<processo>";
  const std::string far_script =
      opening + std::string(65536 - opening.size() - script.find("xmlns") - 20, ' ') + script +
      "</processo>";
  struct Row {
    const char* name;
    std::string content;
    std::string outcome;  // "application/xml", or the reason of the refusal
  } rows[] = {
      {"plain", head + "<processo numero=\"1/24\"><parte>A</parte></processo>", "application/xml"},
      {"prolog_comment_doctype_and_namespace",
       head + "<!-- exportado -->\n<!DOCTYPE processo SYSTEM \"processo.dtd\">\n"
              "<processo xmlns=\"urn:pt:tribunais:processo\" "
              "xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"/>",
       "application/xml"},
      {"feed", "<rss version=\"2.0\"><channel><title>Acordaos</title></channel></rss>",
       "application/xml"},
      {"xhtml_root_with_prefix", "<x:html xmlns:x=\"http://www.w3.org/1999/xhtml\"/>",
       "the XML file is a web page or drawing (root element <x:html>)"},
      {"svg_root_in_upper_case", head + "<SVG/>",
       "the XML file is a web page or drawing (root element <SVG>)"},
      {"xhtml_inside", head + "<processo>" + script + "</processo>",
       "the XML file declares the XHTML namespace"},
      {"svg_inside_single_quotes", head + "<p><s:svg xmlns:s = 'http://www.w3.org/2000/svg'/></p>",
       "the XML file declares the SVG namespace"},
      {"default_namespace_below_root",
       head + "<p><iframe xmlns=\"http://www.w3.org/1999/xhtml\" src=\"javascript:alert(1)\"/></p>",
       "the XML file declares the XHTML namespace"},
      {"namespace_written_with_references",
       head + "<p xmlns:h=\"http&#58;//www.w3.org/1999/&#x78;html\"><h:script/></p>",
       "the XML file declares the XHTML namespace"},
      {"namespace_cut_between_reads", far_script, "the XML file declares the XHTML namespace"},
      {"style_sheet", head + "<?xml-stylesheet type=\"text/xsl\" href=\"page.xsl\"?><p/>",
       "the XML file names a style sheet"},
      {"internal_document_type",
       head + "<!DOCTYPE p [<!ENTITY ns \"http://www.w3.org/1999/xhtml\">]><p xmlns:h=\"&ns;\"/>",
       "the XML file declares entities or attributes in its document type"},
      {"utf16", std::string("\xFF\xFE<\0p\0/\0>\0", 10),
       "the XML file has no root element in its first 64 KiB"},
      {"escape_sequence", head + "<p xm\x1B(Blns:h=\"http://www.w3.org/1999/xhtml\"/>",
       "the XML file holds bytes that are not text"},
      {"not_xml", "Prazo: 10 dias.", "the XML file has no root element in its first 64 KiB"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(open_document("dados.xml", row.content), row.outcome) << row.name;
  }
}

}  // namespace
