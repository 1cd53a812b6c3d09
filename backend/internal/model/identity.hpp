/*
 * Declares the account records and the link rows that tie users to roles, organisations and
 * projects. Links hold plain ids, so a reader joins the tables itself.
 */
#pragma once
// Organisations, users, roles and their links.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/orm/table.hpp"

namespace tamrel::model {

using orm::Time;

struct User {
  uint64_t id = 0;
  std::string code;
  std::string account;
  std::string password_hash;  // bcrypt; never in JSON
  std::string name;
  std::string status = "enabled";
  // A token that carries another number than this one can be recognised as issued under a
  // different version.
  uint64_t token_version = 0;  // written into session tokens; never in JSON
  bool must_change_password = false;
  std::string signature;  // PNG data URL; never in JSON
  std::optional<Time> signature_signed_at;
  Time created_at;
  Time updated_at;

  static const orm::Table<User>& Schema();
};

struct Role {
  uint64_t id = 0;
  std::string code;
  std::string name;
  Time created_at;
  Time updated_at;

  static const orm::Table<Role>& Schema();
};

// Has no id of its own; the two ids together describe the link, and the row's existence is its
// whole meaning.
struct UserRole {
  uint64_t user_id = 0;
  uint64_t role_id = 0;

  static const orm::Table<UserRole>& Schema();
};

struct RoleModulePermission {
  uint64_t id = 0;
  uint64_t role_id = 0;
  std::string module;
  // Off by default, so a row alone grants nothing.
  bool enabled = false;

  static const orm::Table<RoleModulePermission>& Schema();
};

struct Organization {
  uint64_t id = 0;
  std::string code;
  std::string name;
  std::string credit_code;
  std::string province;
  std::string city;
  std::string district;
  std::string address;
  Time created_at;
  Time updated_at;

  static const orm::Table<Organization>& Schema();
};

struct OrganizationUser {
  uint64_t org_id = 0;
  uint64_t user_id = 0;

  static const orm::Table<OrganizationUser>& Schema();
};

// A row can exist with authorized false, so test the flag and not just the presence of the row.
struct UserProjectPermission {
  uint64_t user_id = 0;
  uint64_t project_id = 0;
  bool authorized = false;

  static const orm::Table<UserProjectPermission>& Schema();
};

}  // namespace tamrel::model
