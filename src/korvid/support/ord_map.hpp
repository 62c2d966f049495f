#pragma once
// A mapping from text keys that keeps the order in which keys first arrived and finds a key
// by hash. nlohmann's ordered map searches its keys one by one, which turns an index of a
// few thousand paths into a quadratic build; this one does not.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace korvid::ord_map {

// Lets the position table be searched with a string_view without building a string.
struct TextHash {
    using is_transparent = void;
    [[nodiscard]] std::size_t operator()(std::string_view text) const noexcept {
        return std::hash<std::string_view>{}(text);
    }
};

template <typename V> class OrderedMap {
  public:
    using Entry = std::pair<std::string, V>;
    using const_iterator = typename std::vector<Entry>::const_iterator;
    using iterator = typename std::vector<Entry>::iterator;

    // The value of `key`, a default one added at the end when the key is new.
    V& operator[](std::string_view key) {
        if (auto found = position_.find(key); found != position_.end())
            return entries_[found->second].second;
        position_.emplace(std::string(key), entries_.size());
        entries_.emplace_back(std::string(key), V{});
        return entries_.back().second;
    }

    // Stores `value` under `key`: a present key keeps its place.
    void insert_or_assign(std::string_view key, V value) { (*this)[key] = std::move(value); }

    [[nodiscard]] const V* find(std::string_view key) const {
        const auto found = position_.find(key);
        return found == position_.end() ? nullptr : &entries_[found->second].second;
    }
    [[nodiscard]] V* find(std::string_view key) {
        const auto found = position_.find(key);
        return found == position_.end() ? nullptr : &entries_[found->second].second;
    }
    [[nodiscard]] bool contains(std::string_view key) const { return find(key) != nullptr; }

    [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
    [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }
    void clear() noexcept {
        entries_.clear();
        position_.clear();
    }

    // Entries in insertion order. Keys must not be changed through the mutable iterators.
    [[nodiscard]] const_iterator begin() const noexcept { return entries_.begin(); }
    [[nodiscard]] const_iterator end() const noexcept { return entries_.end(); }
    [[nodiscard]] iterator begin() noexcept { return entries_.begin(); }
    [[nodiscard]] iterator end() noexcept { return entries_.end(); }

    friend bool operator==(const OrderedMap& a, const OrderedMap& b) {
        return a.entries_ == b.entries_;
    }

  private:
    std::vector<Entry> entries_;
    std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>> position_;
};

} // namespace korvid::ord_map
