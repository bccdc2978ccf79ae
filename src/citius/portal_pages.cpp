/*
 * Classifies portal replies and turns them into typed results: it recognises the sign-in, entry
 * and error pages, sniffs whether a body opens as HTML, reads the sign-in form's hidden fields and
 * captcha signs, and builds each failure as a CitiusError. fetch_page and post_page take a reply
 * from the client and hand it to judge_page. judge_page first looks for status, sign-in and
 * error-page faults in the order the PageExpectation's status rule sets. It then parses the body
 * as a document or fragment, rejects a document that nesting_failure refuses, and finally runs the
 * expectation's recognise test. Any fault is worded by the expectation's own_text first, then by
 * the standard failures.
 */
#include "citius/portal_pages.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

namespace citius {

namespace {

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// A-Z to a-z, without a branch: page text is full of letters of both cases in no order.
char fold_ascii(char c) {
  const auto byte = static_cast<unsigned char>(c);
  // Subtracting 'A' in unsigned char wraps every byte below 'A' to a large value, so only 65 to 90
  // give less than 26. For example, 'C' gives 2 and gains 0x20 to become 'c', '[' gives 26 and '@'
  // gives 255, so both stay. UTF-8 bytes above 127 are never changed.
  const unsigned char upper = static_cast<unsigned char>(byte - 'A') < 26 ? 0x20 : 0;
  return static_cast<char>(byte | upper);
}

// contains(ascii_lower(text), needle) for a needle without upper-case ASCII letters, without
// copying the text: the page tests run on every page of a walk, some of them large. Horspool's
// search, on folded bytes: the window moves by the skip of its last byte.
bool contains_folded(std::string_view text, std::string_view needle) {
  const std::size_t length = needle.size();
  if (length == 0) return true;
  if (text.size() < length) return false;
  // The table is indexed by needle bytes and read with folded text bytes; this only matches
  // because the needle holds no upper-case letters. A byte absent from the needle's head shifts by
  // the whole length. For "erro", 'e' maps to 3 and 'r' to 1, the later position overriding 2,
  // while 'o' keeps 4.
  std::array<std::size_t, 256> skip;
  skip.fill(length);
  for (std::size_t i = 0; i + 1 < length; ++i) {
    skip[static_cast<unsigned char>(needle[i])] = length - 1 - i;
  }
  const auto same = [](char t, char n) { return fold_ascii(t) == n; };
  const std::string_view head = needle.substr(0, length - 1);
  for (std::size_t at = 0; at + length <= text.size();) {
    // The window's last byte is compared first as a cheap filter; the head is compared only when
    // it matches.
    const char last = fold_ascii(text[at + length - 1]);
    if (last == needle.back() && std::ranges::equal(text.substr(at, length - 1), head, same)) {
      return true;
    }
    // Every skip is at least 1, because i stops before length - 1, so the loop always advances and
    // ends.
    at += skip[static_cast<unsigned char>(last)];
  }
  return false;
}

// Whether `text` begins with `lower` (no upper-case ASCII letters), ASCII case ignored.
bool starts_with_folded(std::string_view text, std::string_view lower) {
  // The size test comes first, so substr never takes fewer bytes than `lower` and a short text
  // cannot match a prefix of it.
  return text.size() >= lower.size() &&
         std::ranges::equal(text.substr(0, lower.size()), lower,
                            [](char t, char p) { return fold_ascii(t) == p; });
}

bool is_2xx(std::uint16_t status) {
  return status >= 200 && status <= 299;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The portal's own pages.

bool looks_like_login_page(std::string_view page) {
  // Both field names must appear; either one alone does not mark the sign-in form.
  return contains_folded(page, "txtusername") && contains_folded(page, "txtuserpass");
}

bool looks_like_entrada_page(std::string_view page, std::string_view final_url) {
  // An entrada.aspx URL counts only when the body is not the sign-in form.
  return contains(ascii_lower(final_url), "entrada.aspx") && !looks_like_login_page(page);
}

bool looks_like_erro_page(std::string_view page, std::string_view final_url) {
  // The URL decides alone. Otherwise the body is searched for the accented UTF-8 wording and its
  // plain ASCII spelling; accented bytes must match exactly, since folding leaves them unchanged.
  if (contains(ascii_lower(final_url), "erro.aspx")) return true;
  return contains_folded(page, "citius - erro inesperado") ||
         contains_folded(page, "n\xC3\xA3o foi poss\xC3\xADvel processar o pedido") ||
         contains_folded(page, "nao foi possivel processar o pedido");
}

bool is_sign_in_reply(std::string_view page, std::string_view final_url) {
  // Either the body carries the sign-in fields or the reply ended at login.aspx, whatever its
  // body.
  return looks_like_login_page(page) || contains(ascii_lower(final_url), "login.aspx");
}

namespace {

bool is_sniff_white_space(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

std::string_view skip_sniff_white_space(std::string_view text) {
  while (!text.empty() && is_sniff_white_space(text.front())) text.remove_prefix(1);
  return text;
}

// Whether `text` opens with `opening` ("<html", ASCII case ignored) ending a tag name or a
// keyword: white space, ">" or "/" follows.
bool opens_with(std::string_view text, std::string_view opening) {
  // At least one byte must follow the opening, so "<html" with nothing after it is false and
  // "<htmlx" is false too.
  if (text.size() <= opening.size() || !starts_with_folded(text, opening)) return false;
  const char after = text[opening.size()];
  return is_sniff_white_space(after) || after == '>' || after == '/';
}

// `text` past the construct it opens with, ending at `close`; absent when it does not end.
std::optional<std::string_view> past(std::string_view text, std::size_t from,
                                     std::string_view close) {
  // The search starts at `from`, past the opener, so "<!-->" is not taken as closed by its own
  // dashes.
  const std::size_t end = text.find(close, from);
  if (end == std::string_view::npos) return std::nullopt;
  return text.substr(end + close.size());
}

}  // namespace

bool sniffs_as_html(std::string_view head) {
  // A leading UTF-8 byte order mark is dropped before anything else is read.
  if (head.starts_with("\xEF\xBB\xBF")) head.remove_prefix(3);
  // Each pass strips one leading declaration or comment; the first other construct decides the
  // answer.
  for (;;) {
    head = skip_sniff_white_space(head);
    std::optional<std::string_view> rest;
    if (head.starts_with("<?")) {
      rest = past(head, 2, "?>");  // an XML declaration (an XHTML page may open with one)
    } else if (head.starts_with("<!--")) {
      rest = past(head, 4, "-->");
    } else if (opens_with(head, "<!doctype")) {
      // The 9 bytes skipped are "<!doctype"; opens_with has already shown more bytes follow.
      if (opens_with(skip_sniff_white_space(head.substr(9)), "html")) return true;
      rest = past(head, 9, ">");  // the doctype of some XML document: its root decides
    } else {
      return opens_with(head, "<html") || opens_with(head, "<head") || opens_with(head, "<body");
    }
    // An unclosed declaration or comment means the head cannot be judged as HTML.
    if (!rest) return false;
    head = *rest;
  }
}

// ---------------------------------------------------------------------------------------------
// The sign-in page's form.

namespace {

bool has_visible_captcha_input(const html::Document& document) {
  // Attribute substring selectors match case-sensitively, so both spellings are listed; a hidden
  // input does not count as a shown captcha.
  static constexpr std::array kSelectors = {"input[name*=\"Captcha\"]", "input[id*=\"Captcha\"]",
                                            "input[name*=\"captcha\"]", "input[id*=\"captcha\"]"};
  for (const char* selector : kSelectors) {
    for (const html::Element& input : document.select(selector)) {
      if (input.attr("type") != "hidden") return true;
    }
  }
  return false;
}

bool has_captcha_image(const html::Document& document) {
  static constexpr std::array kSelectors = {"img[src*=\"Captcha\"]", "img[id*=\"Captcha\"]",
                                            "img[src*=\"captcha\"]", "img[id*=\"captcha\"]"};
  return std::ranges::any_of(kSelectors, [&](const char* selector) {
    return document.select_first(selector).has_value();
  });
}

bool has_captcha_text(std::string_view page) {
  return contains_folded(page, "txtcaptcha") || contains_folded(page, "captcha.jpg") ||
         contains_folded(page, "name=\"captchafield\"");
}

}  // namespace

Result<LoginForm> parse_login_form(std::string_view page) {
  html::Document document = html::Document::parse(page);
  // A document that nesting_failure refuses is reported before any field is read.
  if (auto unread = nesting_failure("login.aspx", document)) {
    return std::unexpected(std::move(*unread));
  }
  std::optional<std::string> viewstate = input_value(document, "__VIEWSTATE");
  // __VIEWSTATE is the only required field; the generator and event validation default to empty
  // strings.
  if (!viewstate) return unexpected_response("login page missing __VIEWSTATE");
  return LoginForm{
      .viewstate = std::move(*viewstate),
      .viewstate_generator = input_value(document, "__VIEWSTATEGENERATOR").value_or(""),
      .event_validation = input_value(document, "__EVENTVALIDATION").value_or(""),
      .captcha = has_visible_captcha_input(document) || has_captcha_image(document) ||
                 has_captcha_text(page),
  };
}

std::optional<std::string> login_error_message(std::string_view page) {
  // Selectors are tried in this order, and the first element with non-empty text wins; elements
  // with empty text are skipped.
  static constexpr std::array kSelectors = {
      "span[id*=\"Error\"]",   "span[id*=\"error\"]", "span[class*=\"error\"]",
      "div[class*=\"error\"]", "#lblError",           ".validation-summary-errors"};
  html::Document document = html::Document::parse(page);
  for (const char* selector : kSelectors) {
    for (const html::Element& element : document.select(selector)) {
      std::string text = element_text(element);
      if (!text.empty()) return text;
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Failures.

CitiusError status_failure(std::string_view page_name, std::uint16_t status,
                           std::string_view final_url) {
  // For example, "i.aspx returned HTTP 503 at" followed by the final URL.
  return {CitiusErrorCode::UnexpectedResponse, std::string(page_name) + " returned HTTP " +
                                                   std::to_string(status) + " at " +
                                                   std::string(final_url)};
}

CitiusError signed_out_failure(std::string_view page_name) {
  return {CitiusErrorCode::InvalidCredentials,
          std::string(page_name) + " returned the sign-in page: the portal session has ended"};
}

CitiusError error_page_failure(std::string_view page_name, std::string_view final_url) {
  return {
      CitiusErrorCode::UnexpectedResponse,
      std::string(page_name) + " returned the portal's error page at " + std::string(final_url)};
}

CitiusError unrecognised_page_failure(std::string_view page_name, std::string_view expected,
                                      std::string_view final_url) {
  return {CitiusErrorCode::UnexpectedResponse,
          std::string(page_name) + " returned a page that is not " + std::string(expected) +
              " at " + std::string(final_url)};
}

std::optional<CitiusError> sign_in_page_failure(std::string_view page_name, std::string_view page,
                                                std::string_view final_url) {
  if (!is_sign_in_reply(page, final_url)) return std::nullopt;
  return signed_out_failure(page_name);
}

std::optional<CitiusError> portal_page_failure(std::string_view page_name, std::string_view page,
                                               std::string_view final_url) {
  // The sign-in test runs first, so a sign-in page that also carries error wording is reported as
  // an ended session.
  if (auto signed_out = sign_in_page_failure(page_name, page, final_url)) return signed_out;
  if (looks_like_erro_page(page, final_url)) return error_page_failure(page_name, final_url);
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Judging a reply.

namespace {

// The first kind of failure the reply shows before it is parsed; absent when it shows none.
std::optional<ReplyFault> fault_before_parse(const TextResponse& reply,
                                             const PageExpectation& expected) {
  const bool bad_status = !is_2xx(reply.status);
  // JudgedFirst reports a bad status before the portal pages. JudgedAfterPortalPages lets a
  // sign-in or error page served with, say, status 500 be reported as that page. Under any other
  // rule, a status outside 2xx is not a fault here.
  if (expected.status == StatusRule::JudgedFirst && bad_status) return ReplyFault::Status;
  if (is_sign_in_reply(reply.body, reply.final_url)) return ReplyFault::SignedOut;
  if (looks_like_erro_page(reply.body, reply.final_url)) return ReplyFault::ErrorPage;
  if (expected.status == StatusRule::JudgedAfterPortalPages && bad_status) {
    return ReplyFault::Status;
  }
  return std::nullopt;
}

CitiusError worded(ReplyFault fault, const TextResponse& reply, const PageExpectation& expected) {
  // own_text may supply its own wording for any fault; when it returns nothing, the standard
  // wording is used.
  if (expected.own_text) {
    if (std::optional<CitiusError> own = expected.own_text(fault, reply)) return std::move(*own);
  }
  switch (fault) {
    case ReplyFault::Status:
      return status_failure(expected.page_name, reply.status, reply.final_url);
    case ReplyFault::SignedOut:
      return signed_out_failure(expected.page_name);
    case ReplyFault::ErrorPage:
      return error_page_failure(expected.page_name, reply.final_url);
    case ReplyFault::NotRecognised:
      break;
  }
  // NotRecognised, and any fault the switch does not list, ends up here.
  return unrecognised_page_failure(expected.page_name, expected.expected, reply.final_url);
}

}  // namespace

Result<PortalPage> judge_page(TextResponse reply, const PageExpectation& expected) {
  if (std::optional<ReplyFault> fault = fault_before_parse(reply, expected)) {
    return std::unexpected(worded(*fault, reply, expected));
  }
  // The reply is moved into the page, so parsing must read page.reply.body and not `reply`.
  PortalPage page{std::move(reply), std::nullopt};
  if (expected.parse != PageParse::None) {
    page.document = expected.parse == PageParse::Document
                        ? html::Document::parse(page.reply.body)
                        : html::Document::parse_fragment(page.reply.body);
    // The nesting check runs only when a parse took place.
    if (auto deep = nesting_failure(expected.page_name, *page.document)) {
      return std::unexpected(std::move(*deep));
    }
  }
  // recognise receives a null document when the expectation asked for no parse.
  const html::Document* document = page.document ? &*page.document : nullptr;
  if (expected.recognise && !expected.recognise(page.reply, document)) {
    return std::unexpected(worded(ReplyFault::NotRecognised, page.reply, expected));
  }
  return page;
}

Result<PortalPage> fetch_page(CitiusClient& client, std::string_view address,
                              const PageExpectation& expected) {
  Result<TextResponse> reply = client.get_text(address);
  // A transport failure from the client is passed on unchanged, and no judging takes place.
  if (!reply) return std::unexpected(std::move(reply.error()));
  return judge_page(std::move(*reply), expected);
}

Result<PortalPage> post_page(CitiusClient& client, std::string_view address, const FormPairs& pairs,
                             const PageExpectation& expected) {
  Result<TextResponse> reply = client.post_form(address, pairs);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return judge_page(std::move(*reply), expected);
}

}  // namespace citius
