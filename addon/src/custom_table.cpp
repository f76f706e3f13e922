/*
 * Implements the SQLite virtual-table callbacks for modules whose tables are defined in
 * JavaScript, and registers such modules. Database::JS_table hands SQLite a CustomTable holding
 * the factory; xConnect, and xCreate which does the same, calls the factory and keeps the declared
 * table as a TableInstance. For a scan, xBestIndex encodes as bits of idxNum which leading
 * parameter columns have '=' constraints, and xFilter decodes them into the generator's arguments
 * and keeps its iterator. xNext, xColumn and xRowid then read rows that Advance fetches. Each
 * callback that runs JavaScript does so under a CallbackScope and SqliteCallbackBoundary, and a
 * throw ends in JsFailure.
 */
#include "custom_table.h"

#include <algorithm>
#include <utility>

#include "database.h"

namespace {

napi_valuetype TypeOf(napi_env env, napi_value value) {
  napi_valuetype type;
  CheckStatus(env, napi_typeof(env, value, &type));
  return type;
}

// The first call only measures the UTF-8 length. The second is given length + 1 so that the
// terminator it writes fits after the text.
std::string Utf8(napi_env env, napi_value string) {
  size_t length = 0;
  CheckStatus(env, napi_get_value_string_utf8(env, string, nullptr, 0, &length));
  std::string text(length, '\0');
  CheckStatus(env, napi_get_value_string_utf8(env, string, text.data(), length + 1, &length));
  return text;
}

// Reading an element may run a getter, so any JavaScript can run here.
napi_value Element(napi_env env, napi_value array, uint32_t index) {
  napi_value element;
  CheckStatus(env, napi_get_element(env, array, index, &element));
  return element;
}

}  // namespace

// There is no xUpdate, so every table is read-only. xDestroy is xDisconnect because a table keeps
// nothing outside its TableInstance that needs dropping.
const sqlite3_module CustomTable::MODULE = {
    .iVersion = 0,
    .xCreate = &CustomTable::xCreate,
    .xConnect = &CustomTable::xConnect,
    .xBestIndex = &CustomTable::xBestIndex,
    .xDisconnect = &CustomTable::xDisconnect,
    .xDestroy = &CustomTable::xDisconnect,
    .xOpen = &CustomTable::xOpen,
    .xClose = &CustomTable::xClose,
    .xFilter = &CustomTable::xFilter,
    .xNext = &CustomTable::xNext,
    .xEof = &CustomTable::xEof,
    .xColumn = &CustomTable::xColumn,
    .xRowid = &CustomTable::xRowid,
};

// The same callbacks with xCreate cleared, which SQLite takes as an eponymous-only module.
const sqlite3_module CustomTable::EPONYMOUS_MODULE = [] {
  sqlite3_module module = CustomTable::MODULE;
  module.xCreate = nullptr;
  return module;
}();

CustomTable::CustomTable(Addon* addon_in, napi_env env_in, Database* db_in, const char* name_in,
                         napi_value factory_in)
    : addon(addon_in), env(env_in), db(db_in), name(name_in) {
  factory.Reset(env, factory_in);
}

void CustomTable::Destructor(void* self) { delete static_cast<CustomTable*>(self); }

std::string CustomTable::TempDataConverter::GetDataErrorPrefix() {
  return "Virtual table module \"" + table->name + "\" yielded";
}

// E.g. on module series, "returned an invalid table definition" gives 'Virtual table module
// "series" returned an invalid table definition'.
void CustomTable::ThrowShapeError(const char* what) {
  throw Napi::TypeError::New(env, "Virtual table module \"" + name + "\" " + what);
}

int CustomTable::JsFailure() noexcept {
  db->state.js_error_pending = true;
  return SQLITE_ERROR;
}

// A table keeps nothing beyond its TableInstance, so creating one and connecting one are the same
// work.
int CustomTable::xCreate(sqlite3* db, void* aux, int argc, const char* const* argv, sqlite3_vtab** out,
                         char** error) {
  return xConnect(db, aux, argc, argv, out, error);
}

int CustomTable::xConnect(sqlite3* handle, void* aux, int argc, const char* const* argv, sqlite3_vtab** out,
                          char** error) {
  // aux is the CustomTable that JS_table registered as the module's client data.
  auto* self = static_cast<CustomTable*>(aux);
  napi_env env = self->env;
  CallbackScope scope(env, self->addon, false);
  int rc = SQLITE_ERROR;
  SqliteCallbackBoundary(
      env,
      [&] {
        // SQLite's arguments reach the factory as strings, in SQLite's order: module name,
        // database name, table name, then the module arguments.
        CallArgs<8> args(static_cast<size_t>(argc));
        for (int i = 0; i < argc; i++) {
          CheckStatus(env, napi_create_string_utf8(env, argv[i], NAPI_AUTO_LENGTH, &args[i]));
        }
        napi_value definition = CallJS(env, self->factory.Get(), nullptr, args.size(), args.data());
        // Unlike in xFunc, a call that gave no value is a failure here, since a table needs a
        // definition.
        if (definition == nullptr) ThrowJsPending(env);
        bool is_array = false;
        CheckStatus(env, napi_is_array(env, definition, &is_array));
        if (!is_array) self->ThrowShapeError("did not return a table definition array");
        // Every element is read before anything is checked: a getter may run JavaScript.
        napi_value elements[5];
        for (uint32_t i = 0; i < 5; i++) elements[i] = Element(env, definition, i);
        bool names_array = false;
        CheckStatus(env, napi_is_array(env, elements[2], &names_array));
        // The definition is [CREATE TABLE text, generator, parameter names, safe-integer argument,
        // direct-only flag], e.g. ["CREATE TABLE x(start, stop, value)", gen, ["start", "stop"],
        // 2, false].
        if (TypeOf(env, elements[0]) != napi_string || TypeOf(env, elements[1]) != napi_function || !names_array ||
            !IsInt32(Napi::Value(env, elements[3])) || TypeOf(env, elements[4]) != napi_boolean) {
          self->ThrowShapeError("returned an invalid table definition");
        }
        const std::string sql = Utf8(env, elements[0]);
        int32_t safe_arg = 0;
        CheckStatus(env, napi_get_value_int32(env, elements[3], &safe_arg));
        bool direct_only = false;
        CheckStatus(env, napi_get_value_bool(env, elements[4], &direct_only));
        uint32_t count = 0;
        CheckStatus(env, napi_get_array_length(env, elements[2], &count));
        std::vector<std::string> names;
        for (uint32_t i = 0; i < count; i++) {
          napi_value element = Element(env, elements[2], i);
          if (TypeOf(env, element) != napi_string) self->ThrowShapeError("returned a parameter name that is not a string");
          names.push_back(Utf8(env, element));
        }
        // With fewer than three arguments there is no table name, and the module's name is used
        // instead.
        const char* table_name = argc > 2 ? argv[2] : self->name.c_str();
        // The names stand for the leading declared columns, which xBestIndex treats as parameters,
        // and more than kMaxParameters would not fit in idxNum's bits. This failure and the two
        // below report through SQLite's message rather than JsFailure, since no JavaScript
        // exception is pending.
        if (names.size() > static_cast<size_t>(kMaxParameters)) {
          *error = sqlite3_mprintf("virtual table \"%s\" has %u parameters, more than the %d allowed", table_name,
                                   count, kMaxParameters);
          rc = SQLITE_ERROR;
          return;
        }
        if (sqlite3_declare_vtab(handle, sql.c_str()) != SQLITE_OK) {
          *error = sqlite3_mprintf("failed to declare virtual table \"%s\"", table_name);
          rc = SQLITE_ERROR;
          return;
        }
        if (direct_only && sqlite3_vtab_config(handle, SQLITE_VTAB_DIRECTONLY) != SQLITE_OK) {
          *error = sqlite3_mprintf("failed to configure virtual table \"%s\"", table_name);
          rc = SQLITE_ERROR;
          return;
        }
        // Built only after every check has passed. SQLite later gets the address of base and
        // passes it back to every callback, which casts it to TableInstance; this relies on base
        // being the first member. Until release, an unwind frees the instance.
        auto instance = std::make_unique<TableInstance>();
        instance->base = {};
        instance->table = self;
        instance->parameter_count = static_cast<int>(names.size());
        instance->safe_ints = SafeIntegersArgument(safe_arg, self->db);
        instance->generator.Reset(env, elements[1]);
        instance->parameter_names = std::move(names);
        instance->table_name = table_name;
        *out = &instance.release()->base;
        rc = SQLITE_OK;
      },
      [&] { rc = self->JsFailure(); });
  return rc;
}

int CustomTable::xDisconnect(sqlite3_vtab* vtab) {
  delete reinterpret_cast<TableInstance*>(vtab);
  return SQLITE_OK;
}

int CustomTable::xBestIndex(sqlite3_vtab* vtab, sqlite3_index_info* info) {
  auto* instance = reinterpret_cast<TableInstance*>(vtab);
  std::vector<std::pair<int, int>> pairs;  // (parameter column, constraint index)
  for (int c = 0; c < info->nConstraint; c++) {
    const auto& constraint = info->aConstraint[c];
    // LIMIT and OFFSET are SQLite's own business. Constraints on columns past the parameters stay
    // with SQLite, which tests them on each row.
    if (constraint.op == SQLITE_INDEX_CONSTRAINT_LIMIT || constraint.op == SQLITE_INDEX_CONSTRAINT_OFFSET) continue;
    if (constraint.iColumn < 0 || constraint.iColumn >= instance->parameter_count) continue;
    if (constraint.op != SQLITE_INDEX_CONSTRAINT_EQ) {
      sqlite3_free(vtab->zErrMsg);
      vtab->zErrMsg = sqlite3_mprintf("virtual table parameter \"%s\" can only be constrained by the '=' operator",
                                      instance->parameter_names[constraint.iColumn].c_str());
      return SQLITE_ERROR;
    }
    // An '=' that cannot be used in this plan makes SQLite reject the plan, rather than scan
    // without the parameter.
    if (!constraint.usable) return SQLITE_CONSTRAINT;
    pairs.emplace_back(constraint.iColumn, c);
  }
  // Sorted by column so that argument positions follow column order, which xFilter relies on as it
  // walks the bits upward. E.g. '=' on column 2 (constraint 0) and on column 0 (constraint 1):
  // constraint 1 gets argvIndex 1, constraint 0 gets 2, and idxNum is 0b101 = 5.
  std::sort(pairs.begin(), pairs.end());
  uint32_t idx_num = 0;
  int k = 0;
  for (const auto& [column, c] : pairs) {
    // column is below parameter_count, which is at most kMaxParameters, so the shift stays within
    // 32 bits.
    const uint32_t bit = uint32_t{1} << column;
    // A second '=' on the same parameter is left to SQLite to test on each row.
    if ((idx_num & bit) != 0) continue;
    idx_num |= bit;
    k++;
    info->aConstraintUsage[c].argvIndex = k;
    // With omit set, SQLite does not test this constraint itself on each row.
    info->aConstraintUsage[c].omit = 1;
  }
  info->idxNum = static_cast<int>(idx_num);
  // E.g. k = 2 gives 1000000000 / 3 = 333333333 rows, while k = 0 keeps the full guess.
  info->estimatedRows = kUnconstrainedRows / (k + 1);
  info->estimatedCost = static_cast<double>(kUnconstrainedRows / (k + 1));
  return SQLITE_OK;
}

int CustomTable::xOpen(sqlite3_vtab*, sqlite3_vtab_cursor** out) {
  // nothrow, because no exception may cross into SQLite's C frames; a failed allocation becomes
  // SQLITE_NOMEM instead.
  auto* cursor = new (std::nothrow) TableCursor();
  if (cursor == nullptr) return SQLITE_NOMEM;
  cursor->base = {};
  *out = &cursor->base;
  return SQLITE_OK;
}

int CustomTable::xClose(sqlite3_vtab_cursor* cursor) {
  delete reinterpret_cast<TableCursor*>(cursor);
  return SQLITE_OK;
}

void CustomTable::Advance(TableCursor* cursor) {
  // next is called with the iterator as this and no arguments, like one step of for-of.
  napi_value record = CallJS(env, cursor->next.Get(), cursor->iterator.Get(), 0, nullptr);
  if (record == nullptr) ThrowJsPending(env);
  const napi_valuetype type = TypeOf(env, record);
  if (type != napi_object && type != napi_function) ThrowShapeError("yielded an iterator result that is not an object");
  napi_value done;
  CheckStatus(env, napi_get_property(env, record, addon->strings[ConstantStrings::kDone], &done));
  // Read strictly: a truthy "done" taken as the end, or a missing one as a row, would give a
  // wrong result without a word.
  bool finished = false;
  if (napi_get_value_bool(env, done, &finished) != napi_ok) {
    const auto* instance = reinterpret_cast<const TableInstance*>(cursor->base.pVtab);
    throw Napi::TypeError::New(env, "Virtual table \"" + instance->table_name +
                                        "\" yielded an iterator result whose \"done\" is not a boolean");
  }
  if (finished) {
    cursor->eof = true;
  } else {
    napi_value row;
    CheckStatus(env, napi_get_property(env, record, addon->strings[ConstantStrings::kValue], &row));
    // The row stays referenced until the next Advance, so that xColumn can read it.
    cursor->row.Reset(env, row);
    cursor->eof = false;
  }
  // Counted on every call, the last one included: the first row of a scan gets rowid 1, the third
  // gets 3.
  cursor->rowid++;
}

int CustomTable::xFilter(sqlite3_vtab_cursor* base, int idx_num, const char*, int argc, sqlite3_value** argv) {
  auto* cursor = reinterpret_cast<TableCursor*>(base);
  auto* instance = reinterpret_cast<TableInstance*>(base->pVtab);
  CustomTable* self = instance->table;
  napi_env env = self->env;
  CallbackScope scope(env, self->addon, false);
  int rc = SQLITE_OK;
  SqliteCallbackBoundary(
      env,
      [&] {
        // Parameters are walked upward, and each set bit takes the next argument, in the order
        // xBestIndex gave them. E.g. idxNum 5 with two arguments: parameter 0 gets argv[0],
        // parameter 2 gets argv[1], and parameter 1 is undefined.
        const auto bits = static_cast<uint32_t>(idx_num);
        CallArgs<4> args(static_cast<size_t>(instance->parameter_count));
        int next_arg = 0;
        for (int i = 0; i < instance->parameter_count; i++) {
          // The next_arg check stops a bit that has no argument left from reading past argv.
          if ((bits & (uint32_t{1} << i)) == 0 || next_arg >= argc) {
            CheckStatus(env, napi_get_undefined(env, &args[i]));
            continue;
          }
          sqlite3_value* value = argv[next_arg++];
          // '=' NULL matches nothing: no rows, and the generator is not asked.
          if (sqlite3_value_type(value) == SQLITE_NULL) {
            cursor->eof = true;
            return;
          }
          args[i] = Data::GetValueJS(env, value, instance->safe_ints);
        }
        napi_value iterator = CallJS(env, instance->generator.Get(), nullptr, args.size(), args.data());
        if (iterator == nullptr) ThrowJsPending(env);
        const napi_valuetype type = TypeOf(env, iterator);
        napi_value next = nullptr;
        if (type == napi_object || type == napi_function) {
          napi_value key = self->addon->strings[ConstantStrings::kNext];
          CheckStatus(env, napi_get_property(env, iterator, key, &next));
        }
        // An iterator that is not an object leaves next null, so it fails here with the same
        // message as a missing next.
        if (next == nullptr || TypeOf(env, next) != napi_function) {
          self->ThrowShapeError("did not return an iterator from its generator");
        }
        // Replacing the references drops those of any previous scan on this cursor.
        cursor->iterator.Reset(env, iterator);
        cursor->next.Reset(env, next);
        cursor->rowid = 0;
        // The first row is read now, so xEof is already correct before any xNext.
        self->Advance(cursor);
      },
      [&] { rc = self->JsFailure(); });
  return rc;
}

int CustomTable::xNext(sqlite3_vtab_cursor* base) {
  auto* cursor = reinterpret_cast<TableCursor*>(base);
  CustomTable* self = reinterpret_cast<TableInstance*>(base->pVtab)->table;
  CallbackScope scope(self->env, self->addon, false);
  int rc = SQLITE_OK;
  // Under the same boundary as xFilter: a throw from next() or a malformed result fails this step
  // and leaves the exception pending.
  SqliteCallbackBoundary(self->env, [&] { self->Advance(cursor); }, [&] { rc = self->JsFailure(); });
  return rc;
}

int CustomTable::xEof(sqlite3_vtab_cursor* cursor) { return reinterpret_cast<TableCursor*>(cursor)->eof ? 1 : 0; }

int CustomTable::xColumn(sqlite3_vtab_cursor* base, sqlite3_context* context, int column) {
  auto* cursor = reinterpret_cast<TableCursor*>(base);
  CustomTable* self = reinterpret_cast<TableInstance*>(base->pVtab)->table;
  napi_env env = self->env;
  // Gives the prefix of a conversion error, e.g. 'Virtual table module "series" yielded an invalid
  // value' for a symbol.
  TempDataConverter converter(self);
  CallbackScope scope(env, self->addon, false);
  int rc = SQLITE_OK;
  SqliteCallbackBoundary(
      env,
      [&] {
        napi_value row = cursor->row.Get();
        // An empty reference counts as undefined, so a missing row fails with the shape error.
        const napi_valuetype type = row != nullptr ? TypeOf(env, row) : napi_undefined;
        if (type != napi_object && type != napi_function) self->ThrowShapeError("yielded a row that is not an array");
        // The index is the declared column's position, parameter columns included, so a row lists
        // every declared column. The returned byte count is not needed because this scope is not
        // batched.
        Data::ResultValueFromJS(env, context, Element(env, row, static_cast<uint32_t>(column)), &converter);
      },
      [&] { rc = self->JsFailure(); });
  return rc;
}

// The count kept by Advance, which is the position in the scan rather than a stored key.
int CustomTable::xRowid(sqlite3_vtab_cursor* cursor, sqlite3_int64* rowid) {
  *rowid = reinterpret_cast<TableCursor*>(cursor)->rowid;
  return SQLITE_OK;
}

Napi::Value Database::JS_table(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  // factory, name, eponymous
  static constexpr Expect kExpected[] = {Expect::kFunction, Expect::kString, Expect::kBoolean};
  CheckArguments(info, kExpected);
  state.RequireIdle(env);

  const std::string name = info[1].As<Napi::String>().Utf8Value();
  const sqlite3_module* module = info[2].As<Napi::Boolean>().Value() ? &CustomTable::EPONYMOUS_MODULE
                                                                      : &CustomTable::MODULE;
  // If the constructor unwinds, the new-expression frees the memory before SQLite sees it.
  auto* record = new CustomTable(state.addon, env, this, name.c_str(), info[0]);
  // Replacing a module disconnects nothing here; SQLite keeps the old record until its last table
  // goes. Busy meanwhile, as everything that runs SQLite's registration is.
  state.busy = true;
  const int rc = sqlite3_create_module_v2(db_handle.get(), name.c_str(), module, record, &CustomTable::Destructor);
  state.busy = false;
  if (rc != SQLITE_OK) ThrowRegistrationError(env, this, rc);
  return env.Undefined();
}
