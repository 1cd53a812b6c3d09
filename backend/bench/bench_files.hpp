#pragma once
// Scratch database files of the benchmarks, in the temporary folder and named after the
// process, so that runs side by side do not meet; and the small helpers of the raw
// sqlite3 references.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace tamrel::bench {

inline std::string TempPath(const char* tag) {
  return (std::filesystem::temp_directory_path() /
          ("tamrel-bench-" + std::string(tag) + "-" + std::to_string(getpid()) + ".db"))
      .string();
}

// The SQLite file with its journal files.
inline void Remove(const std::string& path) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) std::remove((path + suffix).c_str());
}

// The reference statements on the sqlite3 C API: a failed call throws its message.
inline void Check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

// A text column of the current row ("" for NULL), copied.
inline std::string ColumnText(sqlite3_stmt* s, int c) {
  const unsigned char* t = sqlite3_column_text(s, c);
  return t ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(s, c)))
           : std::string();
}

}  // namespace tamrel::bench

namespace tamrel::bench {

// What generated reports stored (headers, rows, sources), read once, to be written
// again on the sqlite3 C API: the write half of a generator's floor. Every text is
// the generator's own, so both sides write the same bytes through the same indexes.
class StoreCopy {
 public:
  static StoreCopy Capture(sqlite3* db, const std::vector<int64_t>& report_ids) {
    StoreCopy c;
    sqlite3_stmt* h = Prepare(db,
                              "SELECT org_id, report_type, report_no, project_id, project_code, project_name, "
                              "period_value, expense_type, generated_by, created_by, report_json, created_at, "
                              "updated_at FROM aggregate_reports WHERE id = ?");
    sqlite3_stmt* r = Prepare(db,
                              "SELECT id, seq, row_key, row_json, created_at, updated_at FROM "
                              "aggregate_report_rows WHERE report_id = ? ORDER BY seq, id");
    sqlite3_stmt* s = Prepare(db,
                              "SELECT source_type, source_id, source_sub_id, source_code, meta_json, created_at, "
                              "updated_at FROM aggregate_report_row_sources WHERE report_row_id = ? ORDER BY id");
    for (int64_t id : report_ids) {
      Header& hd = c.headers_.emplace_back();
      sqlite3_bind_int64(h, 1, id);
      while (Step(db, h)) {
        for (int k = 0; k < 13; ++k) hd.cols.push_back(Cell(h, k));
        hd.cols[2].text += "-floor";  // the number stays unique beside the generator's
      }
      sqlite3_reset(h);
      sqlite3_bind_int64(r, 1, id);
      while (Step(db, r)) {
        Row& row = hd.rows.emplace_back();
        for (int k = 1; k < 6; ++k) row.cols.push_back(Cell(r, k));
        sqlite3_bind_int64(s, 1, sqlite3_column_int64(r, 0));
        while (Step(db, s)) {
          auto& src = row.sources.emplace_back();
          for (int k = 0; k < 7; ++k) src.push_back(Cell(s, k));
          ++c.sources_;
        }
        sqlite3_reset(s);
        ++c.rows_;
      }
      sqlite3_reset(r);
    }
    sqlite3_finalize(h);
    sqlite3_finalize(r);
    sqlite3_finalize(s);
    return c;
  }

  size_t rows() const { return rows_; }
  size_t sources() const { return sources_; }

  // One transaction of prepared single-row INSERTs; gives the new headers' ids.
  std::vector<int64_t> Insert(sqlite3* db) const {
    Exec(db, "BEGIN IMMEDIATE");
    sqlite3_stmt* h = Prepare(db,
                              "INSERT INTO aggregate_reports (org_id, report_type, report_no, project_id, "
                              "project_code, project_name, period_value, expense_type, generated_by, created_by, "
                              "report_json, created_at, updated_at) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)");
    sqlite3_stmt* r = Prepare(db,
                              "INSERT INTO aggregate_report_rows (report_id, seq, row_key, row_json, created_at, "
                              "updated_at) VALUES (?,?,?,?,?,?)");
    sqlite3_stmt* s = Prepare(db,
                              "INSERT INTO aggregate_report_row_sources (report_row_id, source_type, source_id, "
                              "source_sub_id, source_code, meta_json, created_at, updated_at) VALUES (?,?,?,?,?,?,?,?)");
    std::vector<int64_t> ids;
    for (const Header& hd : headers_) {
      Run(db, h, hd.cols, 0);
      const int64_t hid = sqlite3_last_insert_rowid(db);
      ids.push_back(hid);
      for (const Row& row : hd.rows) {
        sqlite3_bind_int64(r, 1, hid);
        Run(db, r, row.cols, 1);
        const int64_t rid = sqlite3_last_insert_rowid(db);
        for (const auto& src : row.sources) {
          sqlite3_bind_int64(s, 1, rid);
          Run(db, s, src, 1);
        }
      }
    }
    sqlite3_finalize(h);
    sqlite3_finalize(r);
    sqlite3_finalize(s);
    Exec(db, "COMMIT");
    return ids;
  }

  // Deletes what Insert wrote.
  static void Remove(sqlite3* db, const std::vector<int64_t>& ids) {
    std::string list;
    for (int64_t id : ids) list += (list.empty() ? "" : ",") + std::to_string(id);
    Exec(db, "BEGIN IMMEDIATE");
    Exec(db, "DELETE FROM aggregate_report_row_sources WHERE report_row_id IN (SELECT id FROM "
             "aggregate_report_rows WHERE report_id IN (" + list + "))");
    Exec(db, "DELETE FROM aggregate_report_rows WHERE report_id IN (" + list + ")");
    Exec(db, "DELETE FROM aggregate_reports WHERE id IN (" + list + ")");
    Exec(db, "COMMIT");
  }

 private:
  struct Value {
    int type = SQLITE_NULL;
    int64_t i = 0;
    std::string text;
  };
  struct Row {
    std::vector<Value> cols;
    std::vector<std::vector<Value>> sources;
  };
  struct Header {
    std::vector<Value> cols;
    std::vector<Row> rows;
  };

  static sqlite3_stmt* Prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* st = nullptr;
    Check(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), db);
    return st;
  }
  static bool Step(sqlite3* db, sqlite3_stmt* st) {
    const int rc = sqlite3_step(st);
    Check(rc, db);
    return rc == SQLITE_ROW;
  }
  static void Exec(sqlite3* db, const std::string& sql) {
    Check(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), db);
  }
  static Value Cell(sqlite3_stmt* st, int c) {
    Value v;
    v.type = sqlite3_column_type(st, c);
    if (v.type == SQLITE_INTEGER) v.i = sqlite3_column_int64(st, c);
    if (v.type == SQLITE_TEXT) v.text = ColumnText(st, c);
    return v;
  }
  // Binds the values from parameter `skip` + 1 on, then runs the statement once.
  static void Run(sqlite3* db, sqlite3_stmt* st, const std::vector<Value>& vals, int skip) {
    for (size_t k = 0; k < vals.size(); ++k) {
      const int at = static_cast<int>(k) + 1 + skip;
      const Value& v = vals[k];
      if (v.type == SQLITE_INTEGER) {
        sqlite3_bind_int64(st, at, v.i);
      } else if (v.type == SQLITE_TEXT) {
        sqlite3_bind_text64(st, at, v.text.data(), v.text.size(), SQLITE_STATIC, SQLITE_UTF8);
      } else {
        sqlite3_bind_null(st, at);
      }
    }
    Step(db, st);
    sqlite3_reset(st);
  }

  std::vector<Header> headers_;
  size_t rows_ = 0, sources_ = 0;
};

// A raw connection with the server's durability settings.
inline sqlite3* OpenRaw(const std::string& path) {
  sqlite3* db = nullptr;
  Check(sqlite3_open(path.c_str(), &db), db);
  Check(sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr), db);
  sqlite3_busy_timeout(db, 5000);
  return db;
}

// What one run of a generator stores: `generate` runs it and gives the new report's id,
// which is captured from the database file at `path` and then handed to `remove`, so the
// floor can write the same rows without the generator's copy beside them.
template <typename Generate, typename Remove>
StoreCopy CaptureOneRun(const std::string& path, Generate generate, Remove remove) {
  const uint64_t id = generate();
  sqlite3* raw = OpenRaw(path);
  StoreCopy copy = StoreCopy::Capture(raw, {static_cast<int64_t>(id)});
  sqlite3_close(raw);
  remove(id);
  return copy;
}

}  // namespace tamrel::bench
