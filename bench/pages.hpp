#pragma once

// Large pages shaped like the portal's, for the parse benchmarks. Each generator also says
// how many records the matching reader must find, so a benchmark that reads nothing fails
// instead of reporting a flattering figure.

#include <cstddef>
#include <string>

namespace bench {

// A base64-looking ASP.NET view state of about `bytes` characters (deterministic).
std::string viewstate(std::size_t bytes);

// h.aspx with `rows` movements (every other one with a document link), a pager offering a
// next page, and a view state of `viewstate_bytes`.
std::string history_page(std::size_t rows, std::size_t viewstate_bytes);

// NotCitIndex.aspx?Lidas=0 with `rows` unread notifications.
std::string notifications_page(std::size_t rows, std::size_t viewstate_bytes);

// dp.aspx: the case header inside the portal's menus, with a view state of `viewstate_bytes`.
std::string case_detail_page(std::size_t viewstate_bytes);

// i.aspx with `top_level` parties, each with two dependants (3 x top_level parties in all).
std::string parties_tree_page(std::size_t top_level);

// id.aspx: one party's data table with its contacts and a view state of `viewstate_bytes`.
std::string party_detail_page(std::size_t viewstate_bytes);

// A TreeElements.ashx fragment with `count` spans of the given class.
std::string tree_fragment(std::size_t count, const std::string& class_name);

// myhabilus.aspx with `courts` court spans and a view state of `viewstate_bytes`.
std::string processos_page(std::size_t courts, std::size_t viewstate_bytes);

}  // namespace bench
