#pragma once
// A small command-line flag set: "-name value", "--name=value", booleans as "-name" or
// "-name=false". Parsing stops at the first argument that is not a flag (or after "--").
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tamrel::flags {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // The pointers must outlive Parse; they start with the default values.
  void String(std::string* target, const std::string& name, std::string def, std::string help);
  void Int(int64_t* target, const std::string& name, int64_t def, std::string help);
  void Bool(bool* target, const std::string& name, bool def, std::string help);

  // Throws tamrel::Error on an unknown flag, a missing or bad value, or a help request
  // ("-h", "-help"); the message and the flag list are written to `err` first.
  void Parse(const std::vector<std::string>& args, std::string* err);

  // Arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // "Usage of <name>:" and one entry per flag with its help text.
  std::string Defaults() const;

 private:
  enum class Kind { kString, kInt, kBool };
  struct Flag {
    Kind kind;
    void* target;
    std::string def;
    std::string help;
  };
  void Set(const std::string& name, Flag& f, const std::string& value);
  std::string name_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace tamrel::flags
