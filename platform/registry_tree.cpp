/*
 * Holds the registry as a map from folded, normalized key paths to key records that keep their
 * first-written case, and converts the whole map to and from a line-based text form. TreeRegistry
 * and TreeRegKey put the Registry and RegKey interfaces over a RegistryStore. Each call first asks
 * the store for an injected fault, then runs one withTree transaction that looks the key up again
 * by path. A handle therefore holds no pointer into the tree, and a key removed meanwhile gives
 * FileNotFound.
 */
#include "platform/registry_tree.h"

#include <algorithm>
#include <iomanip>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace platform {

// Only A to Z change, so the result has the same length as the input, which subkeys relies on when
// it cuts names out of the stored path.
std::string foldCase(const std::string& text) {
  std::string s = text;
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string normalizeKeyPath(const std::string& path) {
  std::string out;
  for (char c : path) {
    // A backslash is dropped at the start and after another backslash: "\\A\\\\B\\" becomes "A\\B"
    // once the trailing one is removed below.
    if (c == '\\' && (out.empty() || out.back() == '\\')) continue;
    out.push_back(c);
  }
  if (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

const RegValue* RegKeyData::find(const std::string& name) const {
  const std::string folded = foldCase(name);
  for (const auto& [n, v] : values)
    if (foldCase(n) == folded) return &v;
  return nullptr;
}

void RegKeyData::put(const std::string& name, const RegValue& value) {
  const std::string folded = foldCase(name);
  // An existing name keeps its stored case and position: putting "FOO" after "Foo" replaces the
  // value under "Foo".
  for (auto& [n, v] : values)
    if (foldCase(n) == folded) {
      v = value;
      return;
    }
  // New names go at the end, which gives valueNames its stored order.
  values.emplace_back(name, value);
}

bool RegKeyData::erase(const std::string& name) {
  const std::string folded = foldCase(name);
  auto it = std::find_if(values.begin(), values.end(),
                         [&](const auto& e) { return foldCase(e.first) == folded; });
  if (it == values.end()) return false;
  values.erase(it);
  return true;
}

RegKeyData* RegistryTree::find(const std::string& path) {
  // Looks up by the same folded, normalized form create stores under, so "a\\b\\" finds the key
  // made as "A\\B".
  auto it = keys_.find(foldCase(normalizeKeyPath(path)));
  return it == keys_.end() ? nullptr : &it->second;
}

RegKeyData& RegistryTree::create(const std::string& path) {
  const std::string norm = normalizeKeyPath(path);
  RegKeyData* key = nullptr;
  // Each pass takes the prefix up to the next backslash, creating every ancestor. For "A\\B\\C"
  // the prefixes are "A", "A\\B", then "A\\B\\C", after which find returns npos and the loop
  // stops.
  for (std::size_t pos = 0; pos != std::string::npos;) {
    pos = norm.find('\\', pos + 1);
    const std::string prefix = norm.substr(0, pos);
    auto& k = keys_[foldCase(prefix)];
    // Existing keys keep the case they were first created with.
    if (k.path.empty()) k.path = prefix;
    key = &k;
  }
  return *key;
}

bool RegistryTree::removeTree(const std::string& path) {
  const std::string folded = foldCase(normalizeKeyPath(path));
  // An empty path is refused, so the root cannot be removed with everything below it.
  if (folded.empty() || !keys_.count(folded)) return false;
  // Matching on the prefix plus a backslash keeps a sibling such as "A\\Bc" when "A\\B" is
  // removed.
  const std::string below = folded + "\\";
  for (auto it = keys_.begin(); it != keys_.end();) {
    if (it->first == folded || it->first.compare(0, below.size(), below) == 0)
      it = keys_.erase(it);
    else
      ++it;
  }
  return true;
}

std::vector<std::string> RegistryTree::subkeys(const std::string& path) const {
  const std::string folded = foldCase(normalizeKeyPath(path));
  // An empty path means the root, whose children are all keys without a backslash.
  const std::string below = folded.empty() ? "" : folded + "\\";
  std::vector<std::string> out;
  for (const auto& [f, key] : keys_) {
    // Skips the key itself and anything outside it; the next check drops grandchildren.
    if (f.size() <= below.size() || f.compare(0, below.size(), below) != 0) continue;
    if (f.find('\\', below.size()) != std::string::npos) continue;
    // Names come from the stored path, so they keep their case, and they appear in the map's
    // folded order.
    out.push_back(key.path.substr(below.size()));
  }
  return out;
}

namespace {

// Escapes quote, backslash and the three control characters so that unquote reads the same text
// back.
std::string quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out.push_back(c);
    }
  }
  return out + "\"";
}

// Reads a quoted text at `pos`; leaves `pos` after the closing quote.
std::string unquote(const std::string& line, std::size_t& pos) {
  if (pos >= line.size() || line[pos] != '"') throw std::runtime_error("expected a quoted text: " + line);
  std::string out;
  for (++pos; pos < line.size(); ++pos) {
    char c = line[pos];
    if (c == '"') {
      ++pos;
      return out;
    }
    // A backslash as the last character falls through and is kept; the missing closing quote then
    // throws below.
    if (c == '\\' && pos + 1 < line.size()) {
      c = line[++pos];
      out.push_back(c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c);
    } else {
      out.push_back(c);
    }
  }
  throw std::runtime_error("unterminated text: " + line);
}

// True only for bytes whose single NUL is the last one, so text() followed by RegValue::string
// reproduces them exactly.
bool plainText(const std::vector<std::uint8_t>& b) {
  if (b.empty() || b.back() != 0) return false;
  return std::find(b.begin(), b.end() - 1, 0) == b.end() - 1;
}

bool plainMulti(const RegValue& v) {
  if (v.bytes.size() < 2 || v.bytes[v.bytes.size() - 1] != 0) return false;
  // Accepts only bytes that rebuild identically from their texts; an empty list, or one with an
  // empty element, falls back to the hex form.
  return RegValue::multiString(v.texts()) == v;
}

std::string hexBytes(const std::vector<std::uint8_t>& b) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) out.push_back(',');
    out.push_back(digits[b[i] >> 4]);
    out.push_back(digits[b[i] & 0xF]);
  }
  return out;
}

// Uses a readable form only for bytes that match that form's layout. Anything else, including
// types the enum does not name, is written as hex(N), with N the numeric type.
std::string formatValue(const RegValue& v) {
  switch (v.type) {
    case ValueType::String:
      if (plainText(v.bytes)) return "sz:" + quote(v.text());
      break;
    case ValueType::ExpandString:
      if (plainText(v.bytes)) return "expand_sz:" + quote(v.text());
      break;
    case ValueType::Dword:
      if (v.bytes.size() == 4) {
        std::ostringstream out;
        // Always eight hex digits: 255 is written as "dword:000000ff".
        out << "dword:" << std::hex << std::setw(8) << std::setfill('0') << v.number();
        return out.str();
      }
      break;
    case ValueType::MultiString:
      if (plainMulti(v)) {
        std::string out = "multi_sz:";
        auto texts = v.texts();
        for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? "," : "") + quote(texts[i]);
        return out;
      }
      break;
    case ValueType::Binary:
      return "hex:" + hexBytes(v.bytes);
  }
  // Example: a String without its NUL becomes "hex(1):" followed by its bytes.
  return "hex(" + std::to_string(static_cast<std::uint32_t>(v.type)) + "):" + hexBytes(v.bytes);
}

std::vector<std::uint8_t> parseHex(const std::string& s, const std::string& line) {
  std::vector<std::uint8_t> out;
  std::istringstream in(s);
  std::string item;
  while (std::getline(in, item, ',')) {
    // Each item is one or two hex digits; an empty data part yields no bytes.
    if (item.empty() || item.size() > 2 || item.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      throw std::runtime_error("bad hex byte: " + line);
    out.push_back(static_cast<std::uint8_t>(std::stoul(item, nullptr, 16)));
  }
  return out;
}

RegValue parseValue(const std::string& data, const std::string& line) {
  const auto colon = data.find(':');
  if (colon == std::string::npos) throw std::runtime_error("value without a type: " + line);
  const std::string type = data.substr(0, colon);
  std::size_t pos = colon + 1;
  if (type == "sz" || type == "expand_sz") {
    auto text = unquote(data, pos);
    return RegValue::string(text, type == "sz" ? ValueType::String : ValueType::ExpandString);
  }
  if (type == "multi_sz") {
    std::vector<std::string> texts;
    while (pos < data.size()) {
      texts.push_back(unquote(data, pos));
      if (pos < data.size() && data[pos] == ',') ++pos;
    }
    return RegValue::multiString(texts);
  }
  if (type == "dword") {
    const std::string digits = data.substr(pos);
    // Up to eight hex digits, so the value always fits in 32 bits.
    if (digits.empty() || digits.size() > 8 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      throw std::runtime_error("bad dword: " + line);
    return RegValue::dword(static_cast<std::uint32_t>(std::stoul(digits, nullptr, 16)));
  }
  if (type == "hex") return RegValue::binary(parseHex(data.substr(pos), line));
  // Example: "hex(7)" has size 6, and the number between the parentheses is "7".
  if (type.size() > 5 && type.compare(0, 4, "hex(") == 0 && type.back() == ')') {
    const std::string number = type.substr(4, type.size() - 5);
    // The length check keeps stoull from overflowing before the range check runs.
    if (number.size() > 10 || number.find_first_not_of("0123456789") != std::string::npos ||
        std::stoull(number) > std::numeric_limits<std::uint32_t>::max())
      throw std::runtime_error("bad value type: " + line);
    RegValue v;
    v.type = static_cast<ValueType>(std::stoul(number));
    v.bytes = parseHex(data.substr(pos), line);
    return v;
  }
  throw std::runtime_error("unknown value type: " + line);
}

}  // namespace

std::string RegistryTree::serialize() const {
  std::string out;
  // Keys come out in folded-path order, each followed by a blank line; values keep their stored
  // order.
  for (const auto& [folded, key] : keys_) {
    out += "[" + key.path + "]\n";
    for (const auto& [name, value] : key.values) out += quote(name) + "=" + formatValue(value) + "\n";
    out += "\n";
  }
  return out;
}

RegistryTree RegistryTree::parse(const std::string& text) {
  RegistryTree tree;
  RegKeyData* key = nullptr;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Blank lines, CRLF endings and lines starting with ';' are tolerated.
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      if (line.back() != ']') throw std::runtime_error("bad key line: " + line);
      // The key and its parents are created even when no values follow.
      key = &tree.create(line.substr(1, line.size() - 2));
      continue;
    }
    if (!key) throw std::runtime_error("value outside a key: " + line);
    std::size_t pos = 0;
    std::string name = unquote(line, pos);
    if (pos >= line.size() || line[pos] != '=') throw std::runtime_error("expected '=': " + line);
    // A repeated name, in any case, replaces the earlier value.
    key->put(name, parseValue(line.substr(pos + 1), line));
  }
  return tree;
}

namespace {

class TreeRegKey : public RegKey {
 public:
  TreeRegKey(std::shared_ptr<RegistryStore> store, std::string path, KeyAccess access)
      : store_(std::move(store)), path_(std::move(path)), access_(access) {}

  Result<RegValue> get(const std::string& name, std::size_t maxBytes) override {
    // An injected fault wins before the tree is read.
    if (Code c = store_->fault(RegOp::Get, path_)) return Result<RegValue>::failure(c);
    RegValue out;
    Status s = store_->withTree(false, [&](RegistryTree& tree) {
      RegKeyData* key = tree.find(path_);
      const RegValue* v = key ? key->find(name) : nullptr;
      if (!v) return Status::failure(err::FileNotFound);
      out = *v;
      // On MoreData the copy in out is discarded and only the failure reaches the caller.
      return v->bytes.size() > maxBytes ? Status::failure(err::MoreData) : Status::success();
    });
    if (!s) return s;
    return out;
  }

  Status put(const std::string& name, const RegValue& value) override {
    return change(RegOp::Put, [&](RegKeyData& key) {
      key.put(name, value);
      return Status::success();
    });
  }

  Status erase(const std::string& name) override {
    return change(RegOp::Erase, [&](RegKeyData& key) {
      return key.erase(name) ? Status::success() : Status::failure(err::FileNotFound);
    });
  }

  Result<std::vector<std::string>> valueNames() override {
    std::vector<std::string> names;
    Status s = store_->withTree(false, [&](RegistryTree& tree) {
      RegKeyData* key = tree.find(path_);
      if (!key) return Status::failure(err::FileNotFound);
      for (const auto& e : key->values) names.push_back(e.first);
      return Status::success();
    });
    if (!s) return s;
    return names;
  }

 private:
  Status change(RegOp op, const std::function<Status(RegKeyData&)>& body) {
    // Access is checked before the fault hook, so a Query key reports AccessDenied even when a
    // fault is injected.
    if (access_ != KeyAccess::Full) return Status::failure(err::AccessDenied);
    if (Code c = store_->fault(op, path_)) return Status::failure(c);
    return store_->withTree(true, [&](RegistryTree& tree) {
      RegKeyData* key = tree.find(path_);
      // A key removed since it was opened gives FileNotFound, and since the body failed nothing is
      // stored.
      return key ? body(*key) : Status::failure(err::FileNotFound);
    });
  }

  std::shared_ptr<RegistryStore> store_;
  std::string path_;
  KeyAccess access_;
};

}  // namespace

Result<std::unique_ptr<RegKey>> TreeRegistry::open(const std::string& path, KeyAccess access) {
  using R = Result<std::unique_ptr<RegKey>>;
  if (Code c = store_->fault(RegOp::Open, path)) return R::failure(c);
  Status s = store_->withTree(false, [&](RegistryTree& tree) {
    return tree.find(path) ? Status::success() : Status::failure(err::FileNotFound);
  });
  if (!s) return s;
  // The handle keeps the normalized path and finds the key again by it on each call.
  return std::unique_ptr<RegKey>(std::make_unique<TreeRegKey>(store_, normalizeKeyPath(path), access));
}

Result<std::unique_ptr<RegKey>> TreeRegistry::openOrCreate(const std::string& path) {
  using R = Result<std::unique_ptr<RegKey>>;
  // Checked before the fault hook, since an empty path names no key.
  if (normalizeKeyPath(path).empty()) return R::failure(err::InvalidParameter);
  if (Code c = store_->fault(RegOp::Create, path)) return R::failure(c);
  Status s = store_->withTree(true, [&](RegistryTree& tree) {
    tree.create(path);
    return Status::success();
  });
  if (!s) return s;
  return std::unique_ptr<RegKey>(std::make_unique<TreeRegKey>(store_, normalizeKeyPath(path), KeyAccess::Full));
}

Status TreeRegistry::removeTree(const std::string& path) {
  if (Code c = store_->fault(RegOp::Remove, path)) return Status::failure(c);
  return store_->withTree(true, [&](RegistryTree& tree) {
    return tree.removeTree(path) ? Status::success() : Status::failure(err::FileNotFound);
  });
}

Result<std::vector<std::string>> TreeRegistry::subkeys(const std::string& path) {
  std::vector<std::string> out;
  Status s = store_->withTree(false, [&](RegistryTree& tree) {
    // An empty path lists the top level without needing a key there; this method has no fault
    // hook.
    if (!normalizeKeyPath(path).empty() && !tree.find(path)) return Status::failure(err::FileNotFound);
    out = tree.subkeys(path);
    return Status::success();
  });
  if (!s) return s;
  return out;
}

}  // namespace platform
