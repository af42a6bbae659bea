// Renders values in their default text form, the form a value takes where it reaches an error
// text or a reply: "map[a:1 b:2]", "[1 2 3]", "<nil>", floats in their shortest form with an
// exponent for very large or small magnitudes ("1e+06", "1.5e-07"), booleans as true/false.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <map>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "brixlib/error.hpp"

namespace brix {

// The default text of a 64-bit float: the shortest digits that read back exactly, in exponent
// form when the decimal exponent is below -4 or at least 6 ("123456", "1.234567e+06", "0.0001",
// "1e-05"); "NaN", "+Inf" and "-Inf" for the special values.
std::string FloatText(double value);

// A 64-bit float as a JSON number: the shortest digits that read back exactly, in plain decimal
// form ("85", "0.000001", "123456789") unless its magnitude is below 1e-6 or at least 1e21,
// then in exponent form without padding ("1e-7", "1e+21"). Not for NaN or infinities.
std::string JsonFloatText(double value);

namespace detail {
template <typename T>
concept MapLike = requires(const T& m) {
  typename T::key_type;
  typename T::mapped_type;
  m.begin()->first;
  m.begin()->second;
};
template <typename T>
concept ListLike = std::ranges::range<T> && !MapLike<T> &&
                   !std::is_convertible_v<const T&, std::string_view>;
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVariant : std::false_type {};
template <typename... Ts>
struct IsVariant<std::variant<Ts...>> : std::true_type {};
}  // namespace detail

template <typename T>
void AppendValueText(std::string& out, const T& value);

template <typename T>
std::string ValueText(const T& value) {
  std::string out;
  AppendValueText(out, value);
  return out;
}

template <typename T>
void AppendValueText(std::string& out, const T& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<V, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_same_v<V, std::nullptr_t> || std::is_same_v<V, std::monostate> ||
                       std::is_same_v<V, std::nullopt_t>) {
    out += "<nil>";
  } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
    out += std::string_view(value);
  } else if constexpr (std::is_same_v<V, char>) {
    out += fmt::format("{}", static_cast<int>(value));
  } else if constexpr (std::is_integral_v<V>) {
    out += fmt::format("{}", value);
  } else if constexpr (std::is_floating_point_v<V>) {
    out += FloatText(static_cast<double>(value));
  } else if constexpr (std::is_same_v<V, Error>) {
    out += value.Text();
  } else if constexpr (detail::IsOptional<V>::value) {
    if (value) {
      AppendValueText(out, *value);
    } else {
      out += "<nil>";
    }
  } else if constexpr (detail::IsVariant<V>::value) {
    std::visit([&](const auto& alt) { AppendValueText(out, alt); }, value);
  } else if constexpr (detail::MapLike<V>) {
    // Keys in ascending order, whatever the container's own order.
    std::vector<const typename V::value_type*> entries;
    for (const auto& entry : value) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });
    out += "map[";
    bool first = true;
    for (const auto* entry : entries) {
      if (!first) out += ' ';
      first = false;
      AppendValueText(out, entry->first);
      out += ':';
      AppendValueText(out, entry->second);
    }
    out += ']';
  } else if constexpr (detail::ListLike<V>) {
    out += '[';
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ' ';
      first = false;
      AppendValueText(out, item);
    }
    out += ']';
  } else {
    out += fmt::format("{}", value);
  }
}

}  // namespace brix
