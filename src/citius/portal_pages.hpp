#pragma once

// Reading one portal page: fetching it and judging what came back (its status, the portal's
// sign-in and error pages in its place, the page asked for recognised), with one wording for
// each kind of failure; and telling the portal's own pages, and a document's first bytes, apart.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "citius/client.hpp"
#include "citius/error.hpp"
#include "citius/html.hpp"

namespace citius {

// ---------------------------------------------------------------------------------------------
// The portal's own pages.

// Whether a page shows the sign-in form (its user name and password inputs).
bool looks_like_login_page(std::string_view page);
// Whether a page is the start page: its address names Entrada.aspx and it is no sign-in page.
bool looks_like_entrada_page(std::string_view page, std::string_view final_url);
// Whether a page is the portal's error page, by its address (Erro.aspx) or its texts.
bool looks_like_erro_page(std::string_view page, std::string_view final_url);
// Whether a reply is the sign-in page in place of the page asked for: it shows the sign-in
// form, or its address is the sign-in page's (an ended session).
bool is_sign_in_reply(std::string_view page, std::string_view final_url);

// Whether the first bytes of a body begin an HTML page, judged by HTML's own markers only: past
// a byte order mark, white space, an XML declaration, comments and any other doctype, the body
// opens with an HTML doctype or an html, head or body element. A comment alone, or any other
// element, makes no page: a signed XML document often begins with a comment. How a reply that
// should be a document is told from a page the portal sent in its place.
bool sniffs_as_html(std::string_view head);

// ---------------------------------------------------------------------------------------------
// The sign-in page's form.

// The sign-in form state of the portal's sign-in page.
struct LoginForm {
  std::string viewstate;
  std::string viewstate_generator;
  std::string event_validation;
  bool captcha = false;
};
// Fails with "login page missing __VIEWSTATE" when the page has no __VIEWSTATE input, and as
// nesting_failure says (as "login.aspx") when the parser stopped at one of its bounds.
Result<LoginForm> parse_login_form(std::string_view page);
// The portal's error text after a refused sign-in; absent when the page shows none.
std::optional<std::string> login_error_message(std::string_view page);

// ---------------------------------------------------------------------------------------------
// What a reply is, when it is not the page asked for. One wording per kind, naming the page as
// the portal spells it.

// A status outside 2xx: UnexpectedResponse, "<page_name> returned HTTP <status> at <final_url>".
CitiusError status_failure(std::string_view page_name, std::uint16_t status,
                           std::string_view final_url);
// The sign-in page (the session has ended): InvalidCredentials, "<page_name> returned the
// sign-in page: the portal session has ended".
CitiusError signed_out_failure(std::string_view page_name);
// The portal's error page: UnexpectedResponse, "<page_name> returned the portal's error page at
// <final_url>".
CitiusError error_page_failure(std::string_view page_name, std::string_view final_url);
// Some other page: UnexpectedResponse, "<page_name> returned a page that is not <expected> at
// <final_url>".
CitiusError unrecognised_page_failure(std::string_view page_name, std::string_view expected,
                                      std::string_view final_url);

// signed_out_failure when the reply is the sign-in page (is_sign_in_reply); absent otherwise.
std::optional<CitiusError> sign_in_page_failure(std::string_view page_name, std::string_view page,
                                                std::string_view final_url);
// signed_out_failure or error_page_failure when the reply is the sign-in page or the portal's
// error page; absent for any other page.
std::optional<CitiusError> portal_page_failure(std::string_view page_name, std::string_view page,
                                               std::string_view final_url);

// ---------------------------------------------------------------------------------------------
// Judging a reply.

// The kinds of failure a judged reply can have, besides the parse bound.
enum class ReplyFault { Status, SignedOut, ErrorPage, NotRecognised };

// Where a reader judges a reply's status.
enum class StatusRule {
  JudgedFirst,             // before anything else: a status outside 2xx is that failure
  JudgedAfterPortalPages,  // after the sign-in and error pages
  NotJudged,               // the page's content alone decides
};

// How a judged reply is parsed for its reader.
enum class PageParse { None, Document, Fragment };

// What a reader expects of a reply, and how it judges one.
struct PageExpectation {
  std::string_view page_name;  // as messages name the page: "i.aspx", "DocHistoricoPopup"
  StatusRule status = StatusRule::JudgedFirst;
  PageParse parse = PageParse::Document;
  // Whether the reply is the page asked for, from its text and (when parsed) its document;
  // null: any page that passed the other tests.
  bool (*recognise)(const TextResponse& reply, const html::Document* document) = nullptr;
  // The page asked for, for people: "the unread notifications grid".
  std::string_view expected = {};
  // A text of the reader's own that stands in for the one wording of a kind; null, or absent
  // for that kind: the one wording.
  std::optional<CitiusError> (*own_text)(ReplyFault fault, const TextResponse& reply) = nullptr;
};

// A reply judged to be the page asked for, parsed as its reader asked.
struct PortalPage {
  TextResponse reply;
  std::optional<html::Document> document;  // absent when parsed as PageParse::None
};

// Judges a reply as `expected` says, in this order: its status (when judged first), the sign-in
// page, the portal's error page, its status (when judged after them), the parse (nesting_failure),
// the page recognised. Fails with the first failure found, worded as above.
Result<PortalPage> judge_page(TextResponse reply, const PageExpectation& expected);
// GETs a page and judges the reply; fails with the client's error too.
Result<PortalPage> fetch_page(CitiusClient& client, std::string_view address,
                              const PageExpectation& expected);
// Posts a form and judges the reply; fails with the client's error too.
Result<PortalPage> post_page(CitiusClient& client, std::string_view address, const FormPairs& pairs,
                             const PageExpectation& expected);

}  // namespace citius
