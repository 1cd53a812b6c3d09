#pragma once
// The option tables of inspection documents. The inspection documents validate against
// them and serve them to the web client as the inspection metadata; the trial pass-rate
// reports and the project form export compare test items through the aliases.
//
// Built once, on first use, and only read afterwards; no caller modifies them.
#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/constants/type.hpp"

namespace tamrel::constants {

// Product materials ("materials").
const std::vector<std::string_view>& InspectionMaterials();
// Conclusions of a test item ("conclusions").
const std::vector<std::string_view>& InspectionConclusions();

// The execution-standard grid ("exec_standard_grid"): four rows of four cells. A cell "-"
// marks a free slot for a standard the user types; an empty cell marks no slot.
using ExecStandardRow = std::array<std::string_view, 4>;
const std::array<ExecStandardRow, 4>& ExecStandardGrid();
// The grid's named standards read row by row, left to right, without "-" and empty
// cells ("exec_standard_options", 13 entries).
const std::vector<std::string_view>& ExecStandardOptions();

// The standard test items, in order ("test_items", 12 entries).
const std::vector<std::string_view>& TestItems();
// Test item -> its test standards, in order ("test_item_standards"); every item of
// TestItems has an entry, possibly an empty list.
using TestItemStandardTable =
    std::map<std::string_view, std::vector<std::string_view>, std::less<>>;
const TestItemStandardTable& TestItemStandards();
// Every standard of TestItemStandards once, at its first place when the items are walked
// in TestItems order ("test_standards", 16 entries).
const std::vector<std::string_view>& TestStandards();

// Older spellings of test items -> the standard item. The half-width brackets "(" ")" of
// an alias and the full-width "（" "）" of its item are different texts.
const TextTable& TestItemAliases();
// `test_item` trimmed of white space and, when it is an alias, replaced by its item.
std::string CanonicalInspectionTestItemName(std::string_view test_item);

}  // namespace tamrel::constants
