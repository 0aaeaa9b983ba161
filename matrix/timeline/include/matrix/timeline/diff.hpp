#pragma once

#include <cstddef>
#include <utility>
#include <variant>
#include <vector>

// Changes to an ordered list, in the form subscribers replay on their own copy of it. A batch is applied in order,
// each change against the list as the previous changes left it.
namespace zirk::matrix::timeline {

template <class T>
struct VectorDiff {
  struct Append {
    std::vector<T> values;
  };
  struct Clear {};
  struct PushFront {
    T value;
  };
  struct PushBack {
    T value;
  };
  struct PopFront {};
  struct PopBack {};
  struct Insert {
    std::size_t index;
    T value;
  };
  struct Set {
    std::size_t index;
    T value;
  };
  struct Remove {
    std::size_t index;
  };
  struct Truncate {
    std::size_t length;
  };
  struct Reset {
    std::vector<T> values;
  };

  std::variant<Append, Clear, PushFront, PushBack, PopFront, PopBack, Insert, Set, Remove, Truncate, Reset> change;
};

// Replays one change on `list`. Indices come from the publisher, which keeps them within the list.
template <class T>
void apply_diff(std::vector<T>& list, const VectorDiff<T>& diff) {
  using D = VectorDiff<T>;
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, typename D::Append>) {
          list.insert(list.end(), c.values.begin(), c.values.end());
        } else if constexpr (std::is_same_v<C, typename D::Clear>) {
          list.clear();
        } else if constexpr (std::is_same_v<C, typename D::PushFront>) {
          list.insert(list.begin(), c.value);
        } else if constexpr (std::is_same_v<C, typename D::PushBack>) {
          list.push_back(c.value);
        } else if constexpr (std::is_same_v<C, typename D::PopFront>) {
          list.erase(list.begin());
        } else if constexpr (std::is_same_v<C, typename D::PopBack>) {
          list.pop_back();
        } else if constexpr (std::is_same_v<C, typename D::Insert>) {
          list.insert(list.begin() + static_cast<std::ptrdiff_t>(c.index), c.value);
        } else if constexpr (std::is_same_v<C, typename D::Set>) {
          list[c.index] = c.value;
        } else if constexpr (std::is_same_v<C, typename D::Remove>) {
          list.erase(list.begin() + static_cast<std::ptrdiff_t>(c.index));
        } else if constexpr (std::is_same_v<C, typename D::Truncate>) {
          list.erase(list.begin() + static_cast<std::ptrdiff_t>(c.length), list.end());
        } else {
          list = c.values;
        }
      },
      diff.change);
}

template <class T>
void apply_diffs(std::vector<T>& list, const std::vector<VectorDiff<T>>& batch) {
  for (const auto& diff : batch)
    apply_diff(list, diff);
}

}  // namespace zirk::matrix::timeline
