#include "helpers.h"

#include "js_error.h"

namespace {

// Statement.run's result: a plain object with `changes` then `lastInsertRowid`, both writable,
// enumerable and configurable. A literal gets V8's fixed shape at once.
constexpr char kRunResultSource[] =
    "(function runResult(changes, lastInsertRowid) { return { changes, lastInsertRowid }; })";

// Called with an aggregate's step or inverse, returns its fast function: called with the group's
// box and the SQL arguments (at most four), it calls the user's function exactly as the native
// path would (`this` undefined, the box's value first, then the arguments, as many as SQLite gave)
// and keeps in the box what it returned unless that is undefined. It reads no global, so nothing
// user code changes reaches it.
constexpr char kFastStepSource[] = R"JS((function (fn) {
  'use strict';
  return function (box, a, b, c, d) {
    let r;
    switch (arguments.length) {
      case 1: r = fn(box.value); break;
      case 2: r = fn(box.value, a); break;
      case 3: r = fn(box.value, a, b); break;
      case 4: r = fn(box.value, a, b, c); break;
      default: r = fn(box.value, a, b, c, d); break;
    }
    if (r !== undefined) box.value = r;
  };
}))JS";

// The maker of an aggregate group's box, called with the group's start value. The box holds it
// as its own `value` from the start, and its only prototype is an empty object made here that
// has no prototype either and is never handed out: no key of Object.prototype can reach a box,
// so reading and writing `value` runs nothing else. The box is not itself made without a
// prototype because V8 keeps such an object in dictionary mode, where each step's read and write
// of `value` costs about twice as much.
constexpr char kGroupBoxSource[] = R"JS((function () {
  'use strict';
  const hidden = { __proto__: null };
  function Box(value) { this.value = value; }
  Box.prototype = hidden;
  return function makeBox(value) { return new Box(value); };
})())JS";

// The function behind BlobMaker, called once with the staging view and Buffer.prototype. What
// it calls is taken here, at compile time, so later changes to globals or prototypes reach
// neither it nor the staging area. A Uint8Array constructed with a new.target whose prototype is
// Buffer.prototype is what Node's own Buffers are; V8 keeps small ones on the heap.
constexpr char kBlobMakerSource[] = R"JS((function (staging, proto) {
  'use strict';
  const construct = Reflect.construct, apply = Reflect.apply, U8 = Uint8Array;
  const set = Object.getPrototypeOf(U8.prototype).set, area = staging.buffer;
  function Blob() {}
  Blob.prototype = proto;
  const size = [0];
  return function makeBlob(length) {
    size[0] = length;
    const blob = construct(U8, size, Blob);
    if (length <= 128) {
      for (let i = 0; i < length; i++) blob[i] = staging[i];
    } else {
      apply(set, blob, [new U8(area, 0, length)]);
    }
    return blob;
  };
}))JS";

// V8 keeps the prototype of a class made through Node-API in dictionary mode until a property
// load through it misses an inline cache that is already warm. Until then each call site of a
// method caches a lookup in the dictionary; when the prototype turns fast later, those caches are
// invalidated and miss again. A load through an object that inherits from the prototype, in a
// loop long enough to warm that load, turns it fast before any user code calls a method. It
// changes nothing that JavaScript can see, and an engine that keeps prototypes some other way
// merely runs the loop.
constexpr char kPrototypeWarmerSource[] = R"JS((function warmPrototype(proto) {
  'use strict';
  const heir = { __proto__: proto };
  let seen;
  for (let i = 0; i < 100; i++) seen = heir.constructor;
  return seen;
}))JS";

const char* Source(Helper helper) {
  switch (helper) {
    case Helper::kRunResult: return kRunResultSource;
    case Helper::kFastStep: return kFastStepSource;
    case Helper::kGroupBox: return kGroupBoxSource;
    case Helper::kBlobMaker: return kBlobMakerSource;
    case Helper::kPrototypeWarmer: return kPrototypeWarmerSource;
    case Helper::kCount: break;
  }
  return nullptr;
}

}  // namespace

napi_value Helpers::Get(napi_env env, Helper helper) {
  Napi::FunctionReference& function = functions_[static_cast<int>(helper)];
  if (function.IsEmpty()) {
    napi_value source, compiled;
    CheckStatus(env, napi_create_string_utf8(env, Source(helper), NAPI_AUTO_LENGTH, &source));
    CheckStatus(env, napi_run_script(env, source, &compiled));
    function = Napi::Persistent(Napi::Function(env, compiled));
  }
  return function.Value();
}

napi_value Helpers::Find(napi_env env, Helper helper) noexcept {
  napi_value function = nullptr;
  NativeBoundary(env, [&] { function = Get(env, helper); });
  if (function != nullptr) return function;
  bool pending = false;
  napi_value ignored;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) napi_get_and_clear_last_exception(env, &ignored);
  return nullptr;
}
