/* The limit peer of the benchmark: the same workloads as peer.js, driven straight from C
 * through prepared statements of the SQLite build that the addon links. Every value of every row
 * is read (text and blob bytes touched) so that the work per row matches what the bindings do
 * short of building JavaScript values.
 *
 * Usage: korvane_bench_limit WORKLOAD DB_PATH [DIVISOR]
 * Prints one line: the workload's row count and the nanoseconds of its timed part. Exits 1 with a
 * message on standard error when SQLite fails. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "sqlite3.h"

/* Workload sizes; a smoke run divides them all by its divisor (kAllRows stays 1000). */
static int kInserts = 200000;
static int kLookups = 200000;
static const int kAllRows = 1000;
static int kAllRepeats = 200;
static int kIterateRows = 200000;
static int kTransactions = 10000;

/* The pragmas of every connection of every peer, in this order: EXCLUSIVE first, so that read
 * transactions take no shared-memory locks and the bindings' own cost stays visible. */
static const char* const kPragmas[] = {
    "PRAGMA locking_mode=EXCLUSIVE", "PRAGMA auto_vacuum=FULL", "PRAGMA journal_mode=WAL",
    "PRAGMA synchronous=OFF",        "PRAGMA cache_size=-16000",
};

static sqlite3* db;
static volatile uint64_t sink; /* keeps the reads from being optimised away */

static void die(const char* what) {
  fprintf(stderr, "korvane_bench_limit: %s: %s\n", what, sqlite3_errmsg(db));
  exit(1);
}

static void exec(const char* sql) {
  if (sqlite3_exec(db, sql, NULL, NULL, NULL) != SQLITE_OK) die(sql);
}

static sqlite3_stmt* prepare(const char* sql) {
  sqlite3_stmt* stmt = NULL;
  if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, NULL) != SQLITE_OK) die(sql);
  return stmt;
}

static uint64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

/* The line a workload prints: its row count and the nanoseconds since `start`, read before its
 * statement `stmt` is finalized. */
static void report(sqlite3_stmt* stmt, int rows, uint64_t start) {
  uint64_t elapsed = now_ns() - start;
  sqlite3_finalize(stmt);
  printf("%d %llu\n", rows, (unsigned long long)elapsed);
}

/* Row i of `items`; peer.js builds the same values. */
static void bind_item(sqlite3_stmt* stmt, int i, char* name, size_t name_size) {
  int len = snprintf(name, name_size, "item-%d", i);
  sqlite3_bind_text(stmt, 1, name, len, SQLITE_TRANSIENT);
  sqlite3_bind_double(stmt, 2, (double)i * 0.25);
  sqlite3_bind_int64(stmt, 3, i % 1000);
  if (i % 2) sqlite3_bind_text(stmt, 4, "odd row with a longer note", -1, SQLITE_TRANSIENT);
  else sqlite3_bind_null(stmt, 4);
}

/* BLOB rows: the table of the outside comparison, (id, 20-character name, score, 16-byte blob);
 * peer.js builds the same values. */
static void bind_blob_row(sqlite3_stmt* stmt, int i, char* name, size_t name_size) {
  unsigned char data[16];
  memset(data, 0xab, sizeof data);
  data[0] = (unsigned char)i;
  data[1] = (unsigned char)(i >> 8);
  data[2] = (unsigned char)(i >> 16);
  data[3] = (unsigned char)(i >> 24);
  int len = snprintf(name, name_size, "blob-row-%011d", i);
  sqlite3_bind_text(stmt, 1, name, len, SQLITE_TRANSIENT);
  sqlite3_bind_double(stmt, 2, (double)i * 0.5);
  sqlite3_bind_blob(stmt, 3, data, (int)sizeof data, SQLITE_TRANSIENT);
}

/* The table a workload runs on: the plain one, or the one with BLOB rows ("blob-" workloads). */
struct Table {
  const char* schema;
  const char* insert;
  const char* lookup;
  const char* all;
  const char* iterate;
  void (*bind)(sqlite3_stmt* stmt, int i, char* name, size_t name_size);
};

static const struct Table kItems = {
    "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL, price REAL NOT NULL, "
    "qty INTEGER NOT NULL, note TEXT)",
    "INSERT INTO items (name, price, qty, note) VALUES (?, ?, ?, ?)",
    "SELECT * FROM items WHERE id = ?",
    "SELECT * FROM items LIMIT 1000",
    "SELECT * FROM items",
    bind_item,
};

static const struct Table kThings = {
    "CREATE TABLE things (id INTEGER PRIMARY KEY, name TEXT, score REAL, data BLOB)",
    "INSERT INTO things (name, score, data) VALUES (?, ?, ?)",
    "SELECT * FROM things WHERE id = ?",
    "SELECT * FROM things LIMIT 1000",
    "SELECT * FROM things",
    bind_blob_row,
};

static void insert_rows(const struct Table* t, int count) {
  char name[32];
  sqlite3_stmt* stmt = prepare(t->insert);
  exec("BEGIN");
  for (int i = 0; i < count; i++) {
    t->bind(stmt, i, name, sizeof name);
    if (sqlite3_step(stmt) != SQLITE_DONE) die("insert");
    sqlite3_reset(stmt);
  }
  exec("COMMIT");
  sqlite3_finalize(stmt);
}

/* Reads every column of the current row the way a binding converts it. */
static void read_row(sqlite3_stmt* stmt) {
  int columns = sqlite3_column_count(stmt);
  uint64_t acc = 0;
  for (int c = 0; c < columns; c++) {
    switch (sqlite3_column_type(stmt, c)) {
      case SQLITE_INTEGER: acc += (uint64_t)sqlite3_column_int64(stmt, c); break;
      case SQLITE_FLOAT: acc += (uint64_t)sqlite3_column_double(stmt, c); break;
      case SQLITE_TEXT: {
        const unsigned char* text = sqlite3_column_text(stmt, c);
        int bytes = sqlite3_column_bytes(stmt, c);
        acc += (uint64_t)bytes + (bytes ? text[bytes - 1] : 0);
        break;
      }
      case SQLITE_BLOB: {
        const unsigned char* blob = sqlite3_column_blob(stmt, c);
        int bytes = sqlite3_column_bytes(stmt, c);
        acc += (uint64_t)bytes + (bytes ? blob[0] : 0);
        break;
      }
      default: break;
    }
  }
  sink += acc;
}

/* Steps `stmt` to its end reading every row, then resets it; the number of rows. */
static int read_rows(sqlite3_stmt* stmt, const char* what) {
  int rows = 0, rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    read_row(stmt);
    rows++;
  }
  if (rc != SQLITE_DONE) die(what);
  sqlite3_reset(stmt);
  return rows;
}

static void run_insert(const struct Table* t) {
  char name[32];
  sqlite3_stmt* stmt = prepare(t->insert);
  uint64_t start = now_ns();
  exec("BEGIN");
  for (int i = 0; i < kInserts; i++) {
    t->bind(stmt, i, name, sizeof name);
    if (sqlite3_step(stmt) != SQLITE_DONE) die("insert");
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
  exec("COMMIT");
  report(stmt, kInserts, start);
}

static void run_lookup(const struct Table* t) {
  insert_rows(t, kLookups);
  sqlite3_stmt* stmt = prepare(t->lookup);
  uint32_t x = 12345;
  uint64_t start = now_ns();
  for (int i = 0; i < kLookups; i++) {
    x = x * 1103515245u + 12345u; /* the same sequence of ids as peer.js */
    sqlite3_bind_int64(stmt, 1, (sqlite3_int64)((x >> 8) % kLookups) + 1);
    if (sqlite3_step(stmt) != SQLITE_ROW) die("lookup");
    read_row(stmt);
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
  report(stmt, kLookups, start);
}

static void run_all(const struct Table* t) {
  insert_rows(t, kAllRows);
  sqlite3_stmt* stmt = prepare(t->all);
  uint64_t start = now_ns();
  int rows = 0;
  for (int r = 0; r < kAllRepeats; r++) rows += read_rows(stmt, "all");
  report(stmt, rows, start);
}

static void run_iterate(const struct Table* t) {
  insert_rows(t, kIterateRows);
  sqlite3_stmt* stmt = prepare(t->iterate);
  uint64_t start = now_ns();
  int rows = read_rows(stmt, "iterate");
  report(stmt, rows, start);
}

static void run_transactions(const struct Table* t) {
  char name[32];
  sqlite3_stmt* begin = prepare("BEGIN");
  sqlite3_stmt* insert = prepare(t->insert);
  sqlite3_stmt* commit = prepare("COMMIT");
  uint64_t start = now_ns();
  for (int i = 0; i < kTransactions; i++) {
    if (sqlite3_step(begin) != SQLITE_DONE) die("begin");
    sqlite3_reset(begin);
    t->bind(insert, i, name, sizeof name);
    if (sqlite3_step(insert) != SQLITE_DONE) die("insert");
    sqlite3_reset(insert);
    sqlite3_clear_bindings(insert);
    if (sqlite3_step(commit) != SQLITE_DONE) die("commit");
    sqlite3_reset(commit);
  }
  uint64_t elapsed = now_ns() - start;
  sqlite3_finalize(begin);
  sqlite3_finalize(insert);
  sqlite3_finalize(commit);
  printf("%d %llu\n", kTransactions, (unsigned long long)elapsed);
}

/* User functions: the same SQL as peer.js with the functions written in C, so the two JavaScript
 * peers show what a call into JavaScript per row costs on top. */
static int kFunctionRows = 200000;

static void js_add(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  (void)argc;
  sqlite3_result_double(ctx, sqlite3_value_double(argv[0]) + sqlite3_value_double(argv[1]));
}

static void js_sum_step(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  (void)argc;
  double* total = sqlite3_aggregate_context(ctx, sizeof *total);
  if (total != NULL) *total += sqlite3_value_double(argv[0]);
}

static void js_sum_final(sqlite3_context* ctx) {
  double* total = sqlite3_aggregate_context(ctx, sizeof *total);
  sqlite3_result_double(ctx, total != NULL ? *total : 0.0);
}

static void run_function_query(const struct Table* t, const char* sql) {
  insert_rows(t, kFunctionRows);
  sqlite3_stmt* stmt = prepare(sql);
  uint64_t start = now_ns();
  if (sqlite3_step(stmt) != SQLITE_ROW) die(sql);
  sink += (uint64_t)sqlite3_column_double(stmt, 0);
  sqlite3_reset(stmt);
  report(stmt, kFunctionRows, start);
}

static void run_fn_scalar(const struct Table* t) {
  if (sqlite3_create_function_v2(db, "js_add", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, NULL, js_add, NULL, NULL,
                                 NULL) != SQLITE_OK)
    die("js_add");
  run_function_query(t, "SELECT sum(js_add(price, qty)) FROM items");
}

static void run_fn_sum(const struct Table* t) {
  if (sqlite3_create_function_v2(db, "js_sum", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, NULL, NULL, js_sum_step,
                                 js_sum_final, NULL) != SQLITE_OK)
    die("js_sum");
  run_function_query(t, "SELECT js_sum(qty) FROM items");
}

int main(int argc, char** argv) {
  static const struct {
    const char* name;
    void (*run)(const struct Table* t);
    const struct Table* table;
  } kWorkloads[] = {{"insert", run_insert, &kItems},
                    {"lookup", run_lookup, &kItems},
                    {"all", run_all, &kItems},
                    {"iterate", run_iterate, &kItems},
                    {"transactions", run_transactions, &kItems},
                    {"blob-insert", run_insert, &kThings},
                    {"blob-lookup", run_lookup, &kThings},
                    {"blob-all", run_all, &kThings},
                    {"blob-iterate", run_iterate, &kThings},
                    {"blob-transactions", run_transactions, &kThings},
                    {"fn-scalar", run_fn_scalar, &kItems},
                    {"fn-sum", run_fn_sum, &kItems}};
  if (argc != 3 && argc != 4) {
    fprintf(stderr, "usage: korvane_bench_limit WORKLOAD DB_PATH [DIVISOR]\n");
    return 2;
  }
  int divisor = argc == 4 ? atoi(argv[3]) : 1;
  if (divisor < 1) divisor = 1;
  kInserts /= divisor;
  kLookups /= divisor;
  kAllRepeats /= divisor;
  kIterateRows /= divisor;
  kTransactions /= divisor;
  kFunctionRows /= divisor;
  if (kAllRepeats < 1) kAllRepeats = 1;
  for (size_t w = 0; w < sizeof kWorkloads / sizeof kWorkloads[0]; w++) {
    if (strcmp(argv[1], kWorkloads[w].name) != 0) continue;
    if (sqlite3_open_v2(argv[2], &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, NULL) != SQLITE_OK)
      die("open");
    for (size_t p = 0; p < sizeof kPragmas / sizeof kPragmas[0]; p++) exec(kPragmas[p]);
    exec(kItems.schema);
    exec(kThings.schema);
    kWorkloads[w].run(kWorkloads[w].table);
    sqlite3_close(db);
    return 0;
  }
  fprintf(stderr, "korvane_bench_limit: unknown workload %s\n", argv[1]);
  return 2;
}
