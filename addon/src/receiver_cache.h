// TypeSafeCallback's memory of the receivers that passed its `this` check lately (addon.h).
//
// Threads: the JavaScript thread of the environment. Owned by the environment's Addon, one per
// class; its references go with it.
#pragma once

#include <napi.h>

// Receivers of one class that passed its `this` check lately, in one environment; part of
// TypeSafeCallback. A type tag can never be removed or changed, and a live wrapped object keeps
// its native object, so a receiver that is the very same object (compared by identity) as one
// that passed the full check passes it again, with the same native object: a hit gives exactly
// the answer of the tag check and the unwrap, without their two private-symbol lookups. The
// references are weak: the cache keeps no object alive, and an object that has been collected
// reads back empty and matches nothing, so no stale native pointer is ever handed out.
struct ReceiverCache {
  static constexpr int kSlots = 4;
  static constexpr int kBypassCalls = 256;
  static constexpr int kMissCost = 8;
  static constexpr int kMaxCredit = 16;

  // The native object remembered for `receiver`, or null when it is not in the cache. Probes
  // first the slot that followed the last hit's slot the previous time, then the last hit's slot,
  // then the others: a run of calls on one receiver and a cycle of up to kSlots receivers
  // (BEGIN, INSERT, COMMIT) both hit at the first probe once they have gone round once.
  // While `bypass` counts down, Find answers null at once: the receivers miss too often (more of
  // them take turns than the cache holds), and probing and entering them would cost more than
  // the checks the hits save.
  void* Find(napi_env env, napi_value receiver) {
    probed = bypass == 0;
    if (!probed) {
      if (--bypass == 0) credit = kMaxCredit;
      return nullptr;
    }
    const int hinted = follows[last];
    for (int probe = -1, slot = hinted; probe < kSlots; slot = (last + ++probe) % kSlots) {
      if (refs[slot] == nullptr || (probe >= 0 && slot == hinted)) continue;
      napi_value cached = nullptr;
      bool same = false;
      if (napi_get_reference_value(env, refs[slot], &cached) != napi_ok || cached == nullptr) continue;
      if (napi_strict_equals(env, receiver, cached, &same) != napi_ok || !same) continue;
      follows[last] = slot;
      last = slot;
      if (credit < kMaxCredit) credit++;
      return natives[slot];
    }
    return nullptr;
  }
  // Whether a receiver that Find missed should be entered. A miss (probes, then the full check,
  // then a new reference) costs about as much as eight hits save: each hit earns one credit,
  // each miss spends kMissCost, and a cache out of credit is bypassed for kBypassCalls calls.
  bool Missed() {
    if (!probed) return false;
    credit -= kMissCost;
    if (credit >= 0) return true;
    credit = 0;
    bypass = kBypassCalls;
    return false;
  }
  // Enters `receiver`, which has just passed the full check and unwrapped to `native`, in place
  // of the oldest entry. A failure to make the reference leaves the slot empty.
  void Remember(napi_env env, napi_value receiver, void* native);
  // Deletes every reference; the cache is empty afterwards.
  void Clear();
  ~ReceiverCache() { Clear(); }

  napi_ref refs[kSlots] = {};
  void* natives[kSlots] = {};
  int last = 0;  // the slot of the last hit (or entry)
  int follows[kSlots] = {0, 1, 2, 3};  // per slot, the slot hit right after it the last time
  static_assert(kSlots == 4, "follows starts with each slot following itself");
  int next = 0;  // the slot the next entry replaces
  int credit = kMaxCredit;  // see Missed
  int bypass = 0;  // calls left that skip the cache
  bool probed = false;  // the last Find looked at the entries
  napi_env env = nullptr;  // the environment of the references, set with the first one
};
