/*
 * Keeps a table of named flags, each with a typed pointer to the caller's variable, and fills
 * those variables from an argument list. Flags are registered first, which stores the defaults in
 * the variables; Parse then looks up each name and lets Set convert the text and write through the
 * pointer. Errors travel as exceptions, and Parse adds the message and the flag list to the
 * caller's text before passing them on.
 */
#include "platform/flags/flags.hpp"

#include <charconv>

#include "platform/base/error.hpp"

namespace tamrel::flags {

void FlagSet::String(std::string* target, const std::string& name, std::string def, std::string help) {
  *target = def;
  // Registering a name again replaces the earlier flag. The kind stored here must match the
  // pointer's type, because Set casts the untyped target by it.
  flags_[name] = Flag{Kind::kString, target, std::move(def), std::move(help)};
}

void FlagSet::Int(int64_t* target, const std::string& name, int64_t def, std::string help) {
  *target = def;
  flags_[name] = Flag{Kind::kInt, target, std::to_string(def), std::move(help)};
}

void FlagSet::Bool(bool* target, const std::string& name, bool def, std::string help) {
  *target = def;
  flags_[name] = Flag{Kind::kBool, target, def ? "true" : "false", std::move(help)};
}

std::string FlagSet::Defaults() const {
  std::string out = "Usage of " + name_ + ":\n";
  // The map is ordered, so flags are listed by name and not in order of registration.
  for (const auto& [name, f] : flags_) {
    out += "  -" + name;
    if (f.kind == Kind::kString) out += " string";
    if (f.kind == Kind::kInt) out += " int";
    out += "\n    \t" + f.help;
    // An empty string or a zero default is left out, and a boolean never shows its default.
    if (f.kind == Kind::kString && !f.def.empty()) out += " (default \"" + f.def + "\")";
    if (f.kind == Kind::kInt && f.def != "0") out += " (default " + f.def + ")";
    out += "\n";
  }
  return out;
}

void FlagSet::Set(const std::string& name, Flag& f, const std::string& value) {
  switch (f.kind) {
    case Kind::kString:
      *static_cast<std::string*>(f.target) = value;
      return;
    case Kind::kInt: {
      int64_t v = 0;
      auto r = std::from_chars(value.data(), value.data() + value.size(), v);
      // The whole text must be a number that fits: "3x", an empty value and an out-of-range one
      // are refused, and so is "+3", as from_chars takes no plus sign. The target is written only
      // after this check.
      if (r.ec != std::errc() || r.ptr != value.data() + value.size()) {
        throw Error("invalid value \"" + value + "\" for flag -" + name + ": parse error");
      }
      *static_cast<int64_t*>(f.target) = v;
      return;
    }
    case Kind::kBool:
      if (value == "true" || value == "1" || value == "t" || value == "T" || value == "TRUE" || value == "True") {
        *static_cast<bool*>(f.target) = true;
      } else if (value == "false" || value == "0" || value == "f" || value == "F" || value == "FALSE" || value == "False") {
        *static_cast<bool*>(f.target) = false;
      } else {
        throw Error("invalid boolean value \"" + value + "\" for -" + name + ": parse error");
      }
      return;
  }
}

void FlagSet::Parse(const std::vector<std::string>& args, std::string* err) {
  // Cleared first, so Args is empty after a failed Parse. Variables set by flags before the
  // failing one keep their new values.
  rest_.clear();
  size_t i = 0;
  try {
    for (; i < args.size(); ++i) {
      const std::string& a = args[i];
      // A single "-" counts as an ordinary argument and ends the flags.
      if (a.size() < 2 || a[0] != '-') break;
      if (a == "--") {
        ++i;
        break;
      }
      std::string body = a.substr(a[1] == '-' ? 2 : 1);
      if (body.empty() || body[0] == '-' || body[0] == '=') throw Error("bad flag syntax: " + a);
      std::string name = body;
      std::string value;
      bool has_value = false;
      // Splits at the first equals sign only, so "-out=a=b" gives the value "a=b".
      if (auto eq = body.find('='); eq != std::string::npos) {
        name = body.substr(0, eq);
        value = body.substr(eq + 1);
        has_value = true;
      }
      auto it = flags_.find(name);
      if (it == flags_.end()) {
        // Reached only when no flag of that name is registered; a defined "h" or "help" is handled
        // like any other flag.
        if (name == "h" || name == "help") throw Error("flag: help requested");
        throw Error("flag provided but not defined: -" + name);
      }
      Flag& f = it->second;
      // A boolean never takes the next argument: in "-force false" the flag becomes true, and
      // "false" ends the flags and stays in the rest.
      if (f.kind == Kind::kBool) {
        Set(name, f, has_value ? value : "true");
        continue;
      }
      if (!has_value) {
        if (i + 1 >= args.size()) throw Error("flag needs an argument: -" + name);
        // The next argument is taken whatever it looks like, so "-keep -3" works.
        value = args[++i];
      }
      Set(name, f, value);
    }
  } catch (const Error& e) {
    if (err != nullptr) {
      // A help request gets the flag list without an error line above it.
      if (std::string(e.what()) != "flag: help requested") *err += std::string(e.what()) + "\n";
      *err += Defaults();
    }
    throw;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
}

}  // namespace tamrel::flags
