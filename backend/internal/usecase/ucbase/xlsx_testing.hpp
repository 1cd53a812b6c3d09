#pragma once
// Test helpers for the spreadsheet reader and writer: a temporary folder, the peers
// (python3-openpyxl, LibreOffice headless) and hand-made packages.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/zip/zip.hpp"
#include "platform/zip/zip_testing.hpp"

namespace tamrel::ucbase::testing {

using zip::testing::RunCommand;

using tamrel::testing::kPython;
using tamrel::testing::ShellQuote;
inline constexpr const char* kSoffice = "/usr/bin/soffice";

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tamrel-xlsx-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { RunCommand("rm -rf " + ShellQuote(path_)); }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  void Write(const std::string& name, const std::string& data) const {
    std::ofstream(File(name), std::ios::binary) << data;
  }
  std::string Read(const std::string& name) const {
    std::ifstream f(File(name), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

 private:
  std::string path_;
};

inline bool HaveOpenpyxl() {
  return access(kPython, X_OK) == 0 &&
         RunCommand(std::string(kPython) + " -c 'import openpyxl' 2>/dev/null").status == 0;
}

inline bool HaveSoffice() { return access(kSoffice, X_OK) == 0; }

// Runs a Python script with arguments; standard output is returned.
inline zip::testing::CommandResult RunPython(const std::string& script,
                                             const std::vector<std::string>& args) {
  std::string cmd = std::string(kPython) + " -c " + ShellQuote(script);
  for (const auto& a : args) cmd += " " + ShellQuote(a);
  return RunCommand(cmd + " 2>&1");
}

// Converts dir/in_name with LibreOffice to `format` ("xlsx", "csv", ...) and returns the
// name of the result inside dir ("lo/<base>.<format>"), or "" on failure. Every call
// uses its own profile, so runs in parallel do not meet.
inline std::string LibreOfficeConvert(const TempDir& dir, const std::string& in_name,
                                      const std::string& format) {
  std::string cmd = std::string(kSoffice) + " -env:UserInstallation=file://" + dir.File("profile") +
                    " --headless --convert-to " + ShellQuote(format) + " --outdir " +
                    ShellQuote(dir.File("lo")) + " " + ShellQuote(dir.File(in_name)) + " >/dev/null 2>&1";
  if (RunCommand(cmd).status != 0) return "";
  std::string base = in_name.substr(0, in_name.rfind('.'));
  std::string out = "lo/" + base + "." + format.substr(0, format.find(':'));
  return access(dir.File(out).c_str(), R_OK) == 0 ? out : "";
}

// LibreOfficeConvert for several files of dir in one run of LibreOffice (its start is
// most of the cost): the names of the results, "" for each that failed.
inline std::vector<std::string> LibreOfficeConvertAll(const TempDir& dir, const std::vector<std::string>& in_names,
                                                      const std::string& format) {
  std::string cmd = std::string(kSoffice) + " -env:UserInstallation=file://" + dir.File("profile") +
                    " --headless --convert-to " + ShellQuote(format) + " --outdir " + ShellQuote(dir.File("lo"));
  for (const auto& n : in_names) cmd += " " + ShellQuote(dir.File(n));
  RunCommand(cmd + " >/dev/null 2>&1");
  std::vector<std::string> out;
  for (const auto& n : in_names) {
    std::string name = "lo/" + n.substr(0, n.rfind('.')) + "." + format.substr(0, format.find(':'));
    out.push_back(access(dir.File(name).c_str(), R_OK) == 0 ? name : "");
  }
  return out;
}

// A zip package of the given parts, in order.
inline std::string Package(const std::vector<std::pair<std::string, std::string>>& parts) {
  zip::Writer w;
  for (const auto& [name, data] : parts) w.Add({name, data});
  return w.Finish();
}

inline constexpr const char* kMainNS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
inline constexpr const char* kRelNS =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

inline std::string Workbook(const std::string& sheets_xml) {
  return std::string("<workbook xmlns=\"") + kMainNS + "\" xmlns:r=\"" + kRelNS + "\"><sheets>" +
         sheets_xml + "</sheets></workbook>";
}

inline std::string Rels(const std::string& relationships_xml) {
  return "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
         relationships_xml + "</Relationships>";
}

inline std::string Sheet(const std::string& sheet_data) {
  return std::string("<worksheet xmlns=\"") + kMainNS + "\"><sheetData>" + sheet_data +
         "</sheetData></worksheet>";
}

// A one-sheet package with the sheet at xl/worksheets/sheet1.xml.
inline std::string OneSheet(const std::string& sheet_data, const std::string& shared_strings = "") {
  std::vector<std::pair<std::string, std::string>> parts = {
      {"xl/workbook.xml", Workbook("<sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/>")},
      {"xl/_rels/workbook.xml.rels",
       Rels("<Relationship Id=\"rId1\" Type=\"t\" Target=\"worksheets/sheet1.xml\"/>")},
      {"xl/worksheets/sheet1.xml", Sheet(sheet_data)},
  };
  if (!shared_strings.empty()) parts.push_back({"xl/sharedStrings.xml", shared_strings});
  return Package(parts);
}

}  // namespace tamrel::ucbase::testing
