#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sys/error.h"

// The permissive way the exclusion list and the status file are read: member
// names match exactly or without regard to case, unknown members are skipped,
// null changes nothing (a list becomes empty), a value of the wrong JSON type
// fails the whole read, and bytes that are not UTF-8 read as U+FFFD.

/// Where one JSON value goes. A method that gets a JSON type its target does
/// not hold answers false, and the reader reports the mismatch.
class JsonTarget {
 public:
  JsonTarget() = default;
  JsonTarget(const JsonTarget&) = delete;
  JsonTarget& operator=(const JsonTarget&) = delete;
  virtual ~JsonTarget() = default;
  /// What this target holds, for messages ("string", "array", ...).
  virtual const char* kind() const = 0;
  /// A JSON null; by default it leaves the value as it is.
  virtual bool null() { return true; }
  virtual bool text(std::string&) { return false; }
  virtual bool flag(bool) { return false; }
  /// A number; nothing when it is no integer or out of the 64-bit range.
  virtual bool integer(std::optional<int64_t>) { return false; }
  /// Opens an object; then `member` for each of its names.
  virtual bool openObject() { return false; }
  /// The target of the member `name` of the open object, or nullptr to skip it.
  virtual JsonTarget* member(std::string_view) { return nullptr; }
  /// Opens an array; then `element` before each of its elements.
  virtual bool openArray() { return false; }
  virtual JsonTarget* element() { return nullptr; }
};

/// A JSON string.
class TextTarget : public JsonTarget {
 public:
  explicit TextTarget(std::string* value = nullptr) : value_(value) {}
  void bind(std::string& value) { value_ = &value; }
  const char* kind() const override { return "string"; }
  bool text(std::string& s) override;

 private:
  std::string* value_;
};

/// A JSON true or false.
class FlagTarget : public JsonTarget {
 public:
  explicit FlagTarget(bool& value) : value_(value) {}
  const char* kind() const override { return "bool"; }
  bool flag(bool b) override;

 private:
  bool& value_;
};

/// A JSON number that is a 64-bit integer.
class IntegerTarget : public JsonTarget {
 public:
  explicit IntegerTarget(int64_t& value) : value_(value) {}
  const char* kind() const override { return "integer"; }
  bool integer(std::optional<int64_t> n) override;

 private:
  int64_t& value_;
};

/// A JSON object of known members; names that match none are skipped.
class ObjectTarget : public JsonTarget {
 public:
  using Members = std::vector<std::pair<std::string_view, JsonTarget*>>;
  explicit ObjectTarget(Members members) : members_(std::move(members)) {}
  const char* kind() const override { return "object"; }
  bool openObject() override { return true; }
  JsonTarget* member(std::string_view name) override;

 private:
  Members members_;
};

/// A JSON array decoded afresh into `list`; each element goes through the
/// target that `bind` gives for a new, empty element.
template <class T>
class ListTarget : public JsonTarget {
 public:
  ListTarget(std::vector<T>& list, std::function<JsonTarget*(T&)> bind)
      : list_(list), bind_(std::move(bind)) {}
  const char* kind() const override { return "array"; }
  bool null() override {
    list_.clear();
    return true;
  }
  bool openArray() override {
    list_.clear();
    return true;
  }
  JsonTarget* element() override { return bind_(list_.emplace_back()); }

 private:
  std::vector<T>& list_;
  std::function<JsonTarget*(T&)> bind_;
};

/// An array of strings.
class TextListTarget : public ListTarget<std::string> {
 public:
  explicit TextListTarget(std::vector<std::string>& list)
      : ListTarget(list, [this](std::string& s) {
          element_.bind(s);
          return &element_;
        }) {}

 private:
  TextTarget element_;
};

/// True when `name` equals the ASCII name `known` under Unicode simple case
/// folding: ASCII letters in either case, and "ſ" (U+017F) for "s" and the
/// Kelvin sign (U+212A) for "k", the only other characters that fold to them.
bool foldEquals(std::string_view name, std::string_view known);

/// Decodes the one JSON value in `text` into `root`. A syntax error changes
/// nothing; otherwise every member that fits is decoded and the first
/// mismatch, if any, is the error.
Result<> decodeJson(std::string_view text, JsonTarget& root);
