// SPDX-License-Identifier: MIT
#include "host/prefs/plist.h"

#include <cmath>
#include <utility>
#include <variant>

namespace vfhost::plist {

namespace {
// One integer of the format's whole range, -2^63 .. 2^64-1. Past INT64_MAX
// it is kept unsigned; below, always signed, so that equal numbers compare
// equal whichever way they were made.
struct Integer {
  std::uint64_t bits = 0;
  bool pastSigned = false;  // bits is a number over INT64_MAX
  friend bool operator==(const Integer&, const Integer&) = default;
};
}  // namespace

struct Value::Node {
  // The alternatives are in the order of Kind, after Null.
  std::variant<std::string, Integer, double, bool, Date, Data, Array, Dictionary> payload;

  explicit Node(auto&& content) : payload(std::forward<decltype(content)>(content)) {}
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  ~Node();

  // Moves this node's children into `out`, leaving the node a leaf.
  void releaseChildren(std::vector<std::shared_ptr<const Node>>& out) {
    if (auto* items = std::get_if<Array>(&payload)) {
      for (Value& item : *items)
        if (item.node_) out.push_back(std::move(item.node_));
      items->clear();
    } else if (auto* entries = std::get_if<Dictionary>(&payload)) {
      for (auto& entry : *entries)
        if (entry.second.node_) out.push_back(std::move(entry.second.node_));
      entries->clear();
    }
  }
};

// A chain of nested containers would otherwise be torn down by one recursive
// destructor call per level. Children that this node owns alone are taken
// apart here, level by level, on the heap.
Value::Node::~Node() {
  if (!std::holds_alternative<Array>(payload) && !std::holds_alternative<Dictionary>(payload))
    return;
  std::vector<std::shared_ptr<const Node>> pending;
  releaseChildren(pending);
  while (!pending.empty()) {
    std::shared_ptr<const Node> node = std::move(pending.back());
    pending.pop_back();
    // Sole owner: no other thread can gain a reference any more. Every node
    // is created non-const, so taking its children out is well defined.
    if (node.use_count() == 1) const_cast<Node&>(*node).releaseChildren(pending);
  }
}

Value Value::string(std::string text) { return Value(std::make_shared<const Node>(std::move(text))); }
Value Value::integer(std::int64_t number) {
  return Value(std::make_shared<const Node>(Integer{static_cast<std::uint64_t>(number), false}));
}
Value Value::unsignedInteger(std::uint64_t number) {
  constexpr auto kSignedMax = static_cast<std::uint64_t>(INT64_MAX);
  return Value(std::make_shared<const Node>(Integer{number, number > kSignedMax}));
}
Value Value::real(double number) { return Value(std::make_shared<const Node>(number)); }
Value Value::boolean(bool flag) { return Value(std::make_shared<const Node>(flag)); }
Value Value::date(Date when) { return Value(std::make_shared<const Node>(when)); }
Value Value::data(Data bytes) { return Value(std::make_shared<const Node>(std::move(bytes))); }
Value Value::array(Array items) { return Value(std::make_shared<const Node>(std::move(items))); }
Value Value::dictionary(Dictionary entries) {
  return Value(std::make_shared<const Node>(std::move(entries)));
}

Kind Value::kind() const {
  if (!node_) return Kind::Null;
  return static_cast<Kind>(node_->payload.index() + 1);
}

const std::string* Value::asString() const {
  return node_ ? std::get_if<std::string>(&node_->payload) : nullptr;
}

std::optional<std::int64_t> Value::asInteger() const {
  if (!node_) return std::nullopt;
  if (auto* number = std::get_if<Integer>(&node_->payload); number && !number->pastSigned)
    return static_cast<std::int64_t>(number->bits);
  return std::nullopt;
}

std::optional<std::uint64_t> Value::asUnsignedInteger() const {
  if (!node_) return std::nullopt;
  auto* number = std::get_if<Integer>(&node_->payload);
  if (!number || (!number->pastSigned && static_cast<std::int64_t>(number->bits) < 0))
    return std::nullopt;
  return number->bits;
}

std::optional<double> Value::asReal() const {
  if (!node_) return std::nullopt;
  if (auto* number = std::get_if<double>(&node_->payload)) return *number;
  return std::nullopt;
}

std::optional<bool> Value::asBoolean() const {
  if (!node_) return std::nullopt;
  if (auto* flag = std::get_if<bool>(&node_->payload)) return *flag;
  return std::nullopt;
}

std::optional<Date> Value::asDate() const {
  if (!node_) return std::nullopt;
  if (auto* when = std::get_if<Date>(&node_->payload)) return *when;
  return std::nullopt;
}

const Value::Data* Value::asData() const {
  return node_ ? std::get_if<Data>(&node_->payload) : nullptr;
}

const Value::Array* Value::asArray() const {
  return node_ ? std::get_if<Array>(&node_->payload) : nullptr;
}

const Value::Dictionary* Value::asDictionary() const {
  return node_ ? std::get_if<Dictionary>(&node_->payload) : nullptr;
}

Value Value::find(std::string_view key) const {
  const Dictionary* entries = asDictionary();
  if (!entries) return Value();
  auto found = entries->find(key);
  return found == entries->end() ? Value() : found->second;
}

std::optional<bool> Value::boolReading() const {
  if (!node_) return std::nullopt;
  if (auto* flag = std::get_if<bool>(&node_->payload)) return *flag;
  if (auto* number = std::get_if<Integer>(&node_->payload)) return number->bits != 0;
  // NaN is not zero, so it reads as true.
  if (auto* number = std::get_if<double>(&node_->payload)) return *number != 0.0;
  return std::nullopt;
}

// Iterative, so that deep values compare without deep recursion. Two NaN
// reals are equal here, so that every value equals itself.
bool operator==(const Value& a, const Value& b) {
  using Node = Value::Node;
  std::vector<std::pair<const Node*, const Node*>> pending{{a.node_.get(), b.node_.get()}};
  while (!pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    if (x == y) continue;
    if (!x || !y || x->payload.index() != y->payload.index()) return false;
    if (auto* xs = std::get_if<Value::Array>(&x->payload)) {
      const auto& ys = std::get<Value::Array>(y->payload);
      if (xs->size() != ys.size()) return false;
      for (std::size_t i = 0; i < xs->size(); ++i)
        pending.emplace_back((*xs)[i].node_.get(), ys[i].node_.get());
    } else if (auto* xd = std::get_if<Value::Dictionary>(&x->payload)) {
      const auto& yd = std::get<Value::Dictionary>(y->payload);
      if (xd->size() != yd.size()) return false;
      for (auto xi = xd->begin(), yi = yd.begin(); xi != xd->end(); ++xi, ++yi) {
        if (xi->first != yi->first) return false;
        pending.emplace_back(xi->second.node_.get(), yi->second.node_.get());
      }
    } else if (auto* xr = std::get_if<double>(&x->payload)) {
      double yr = std::get<double>(y->payload);
      if (!(*xr == yr || (std::isnan(*xr) && std::isnan(yr)))) return false;
    } else if (x->payload != y->payload) {
      return false;
    }
  }
  return true;
}

}  // namespace vfhost::plist
