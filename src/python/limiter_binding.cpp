/*
 * Decides rate limits for Python callers, on a Redis server or in a local engine. A call is first
 * prepared: its arguments are checked, the policy for its limits is looked up or compiled, and the
 * request, with the script call if there is a client, is built. It then runs through the blocking
 * client, an asyncio engine or the local engine, and the reply becomes a Decision; an error or an
 * unreadable reply from the server goes through the on_error choice instead. Compiled policies are
 * cached by the identity of their limit objects, and loaded scripts are remembered by sha. The
 * asyncio path returns None until the policy's script has been marked loaded, so its caller must
 * load it, call mark_loaded and then repeat the call.
 */
#include "limiter_binding.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <utility>

#include "decision_objects.hpp"
#include "fast_call.hpp"
#include "python_text.hpp"
#include "reply_objects.hpp"
#include "script_runner.hpp"

namespace py = pybind11;

namespace vesk::python {

namespace {

constexpr long long max_clock_us = 1LL << 52;  // the scripts count time exactly below 2**53

// Takes str or bytes and refuses the rest by type. The view owns no memory, so callers copy it
// into the request at once, while the Python object is still there.
std::string_view identity_view(py::handle identity) {
    if (PyBytes_Check(identity.ptr()) || PyUnicode_Check(identity.ptr())) return text_view(identity, "identity");
    throw py::type_error("identity must be str or bytes, not " + type_name(identity));
}

// Imported at the first call rather than with the module, then kept behind a pointer that is not
// freed, so no destructor touches Python at process exit. If the import throws, the static stays
// uninitialised and the next call tries again.
py::object vesk_error_class() {
    static py::object* kept = new py::object(py::module_::import("vesk.errors").attr("VeskError"));
    return *kept;
}

// A version-4 UUID as 32 hex digits, as uuid.uuid4().hex gives it: from the
// kernel's random source, so that no two processes (a fork's child among
// them) share a sequence.
py::str new_lease_id() {
    std::array<unsigned char, 16> bytes{};
    std::size_t filled = 0;
    // getrandom may return fewer bytes than asked for, or be interrupted by a signal, so the loop
    // goes on from `filled` until all 16 are there.
    while (filled < bytes.size()) {
        const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            // Reads errno, so nothing that could change it may come between the failed call and
            // this line.
            PyErr_SetFromErrno(PyExc_OSError);
            throw py::error_already_set();
        }
        filled += static_cast<std::size_t>(got);
    }
    // The UUID's fixed bits: the high half of byte 6 is the version, 4, and the top two bits of
    // byte 8 are the variant, 10. Random bytes of 0xFF in both places become 0x4F and 0xBF.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    static constexpr char digits[] = "0123456789abcdef";
    // Exactly 32 characters with no terminating zero, which is why the length is passed to py::str
    // below.
    char text[32];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // High half first: the byte 0xA7 gives 'a' and then '7'.
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    return py::str(text, sizeof(text));
}

// None counts as a wrong type here: prepare_hit deals with it before calling. The length is looked
// at after the type check, since PyUnicode_GET_LENGTH is valid for str objects alone.
void check_request_id(py::handle request_id) {
    if (!PyUnicode_Check(request_id.ptr())) throw py::type_error("request_id must be a str, not " + type_name(request_id));
    if (PyUnicode_GET_LENGTH(request_id.ptr()) == 0) throw py::value_error("request_id must not be empty");
}

// A tuple comes back as itself with one more reference; another iterable is read once into a new
// tuple holding the same element objects. entry_for depends on that, as it compares elements by
// address. Something that cannot be iterated raises Python's own TypeError.
py::tuple as_tuple(py::handle limits) {
    if (PyTuple_Check(limits.ptr())) return py::reinterpret_borrow<py::tuple>(limits);
    PyObject* made = PySequence_Tuple(limits.ptr());
    if (made == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::tuple>(made);
}

// Converts one limit's slice of the parallel lists given to Policy. Strings are copied, so the
// layout does not depend on the Python objects afterwards.
LimitLayout limit_layout(py::handle suffix, py::handle params, py::handle offset_by_identity, py::handle code) {
    LimitLayout limit;
    limit.code = code.cast<int>();
    limit.key_suffix = std::string(text_view(suffix, "key suffix"));
    for (py::handle value : params) limit.params.push_back(value.cast<long long>());
    limit.offset_by_identity = offset_by_identity.cast<bool>();
    // With the offset flag set, two parameters are refused and three are enough; without it the
    // number of parameters is not checked here.
    if (limit.offset_by_identity && limit.params.size() < 3) throw py::value_error("an offset needs a window");
    return limit;
}

}  // namespace

// Returns a cost from 1 to max_cost or raises. bool is named separately because Python's bool is a
// subclass of int, so True would otherwise pass as a cost of 1.
long long CompiledPolicy::checked_cost(py::handle cost) const {
    if (PyBool_Check(cost.ptr()) || !PyLong_Check(cost.ptr())) throw py::type_error("cost must be an int, not " + type_name(cost));
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(cost.ptr(), &overflow);
    // On overflow the converted value is -1 whatever the sign, so `value < 1` counts only when
    // overflow is 0. For 2**70, overflow is 1 and value is -1: this test lets it through and the
    // next one reports it as too large. For -2**70, overflow is -1 and the cost is reported here
    // as below 1.
    if (overflow < 0 || (overflow == 0 && value < 1)) {
        throw py::value_error("cost must be at least 1, not " + py::str(cost).cast<std::string>());
    }
    if (overflow > 0 || value > max_cost) {
        throw py::value_error("cost " + py::str(cost).cast<std::string>() + " exceeds what " + max_cost_label +
                              " can ever admit at once (" + std::to_string(max_cost) + ")");
    }
    return value;
}

// on_error becomes a number: 0 raise, 1 allow, 2 deny, 3 local. A null client means that decisions
// are made by the local engine. The client is a raw pointer that this object does not own; the
// Python binding keeps it alive.
LimiterCore::LimiterCore(NativeClient* client, std::string prefix, py::object clock, py::object compile,
                         py::object fallback, const std::string& on_error, std::shared_ptr<LocalPolicyEngine> local,
                         long long local_share)
    : client_(client),
      prefix_(std::move(prefix)),
      clock_(std::move(clock)),
      compile_(std::move(compile)),
      fallback_(std::move(fallback)),
      on_error_(on_error == "allow" ? 1 : on_error == "deny" ? 2 : on_error == "local" ? 3 : 0),
      local_(std::move(local)),
      local_share_(local_share) {
    // An unknown word also maps to 0, the number for 'raise', so the text itself is compared to
    // tell the two apart.
    if (on_error != "raise" && on_error_ == 0) {
        throw py::value_error("on_error must be 'raise', 'allow', 'deny' or 'local'");
    }
    // The local engine is required in two cases: when it stands in for a failing server, and when
    // there is no server at all. In other setups it may be null, which decide_locally checks for
    // itself.
    if ((on_error_ == 3 || client_ == nullptr) && !local_) throw py::value_error("a local decision needs a local engine");
    if (local_share_ < 1) throw py::value_error("local_share must be at least 1");
}

// Finds the compiled policy for these limits, compiling it on a miss. Limits match when they are
// the same objects in the same order, not merely equal ones, so a hit runs no Python code. The
// entry holds the tuple, which keeps the limit objects alive: their addresses cannot be reused by
// others while the entry is cached.
std::shared_ptr<LimiterCore::Entry> LimiterCore::entry_for(py::handle limits) {
    const py::tuple given = as_tuple(limits);
    const Py_ssize_t count = PyTuple_GET_SIZE(given.ptr());
    std::size_t hash = static_cast<std::size_t>(count);
    for (Py_ssize_t i = 0; i < count; ++i) {
        // Mixes in the order as well as the addresses; the shift drops low bits that alignment
        // leaves mostly zero. One limit at address 0x1000 gives 1 * 1000003 ^ 256 = 1000259.
        hash = hash * 1000003U ^ (reinterpret_cast<std::uintptr_t>(PyTuple_GET_ITEM(given.ptr(), i)) >> 4);
    }
    std::vector<std::shared_ptr<Entry>>& bucket = entries_[hash];
    // Different limits can share a hash, so the bucket is searched and the count and each
    // element's address are compared before an entry is accepted.
    for (const std::shared_ptr<Entry>& entry : bucket) {
        if (PyTuple_GET_SIZE(entry->limits.ptr()) != count) continue;
        bool same = true;
        for (Py_ssize_t i = 0; i < count && same; ++i) {
            same = PyTuple_GET_ITEM(entry->limits.ptr(), i) == PyTuple_GET_ITEM(given.ptr(), i);
        }
        if (same) return entry;
    }
    auto entry = std::make_shared<Entry>();
    // Runs Python code, which may raise; nothing has been stored by then, so the next call with
    // these limits compiles again.
    entry->policy_object = compile_(given);
    // Points into the object held by policy_object, so the two must stay together in the entry. If
    // compile returned something other than a Policy, the cast throws.
    entry->policy = &entry->policy_object.cast<const CompiledPolicy&>();
    entry->limits = given;
    // The 1025th entry empties the cache first. Calls under way are not disturbed, as their
    // Prepared or completion shares ownership of its entry. loaded_ is left alone, so a policy
    // compiled again with the same sha need not load its script again.
    if (entry_count_ >= 1024) {
        // Limits made anew for every call: start afresh rather than grow.
        entries_.clear();
        entry_count_ = 0;
    }
    // Looked up anew instead of using `bucket`, which refers to memory that the clear above may
    // have released.
    entries_[hash].push_back(entry);
    ++entry_count_;
    return entry;
}

// Without a clock the time is 0. A clock's own value must be above 0 and below 2**52, so a 0 in
// the request can only mean that no clock was given. Bools, other types and values too large for a
// long long end in the same ValueError.
long long LimiterCore::now() const {
    if (clock_.is_none()) return 0;
    const py::object now = clock_();
    if (!PyBool_Check(now.ptr()) && PyLong_Check(now.ptr())) {
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(now.ptr(), &overflow);
        if (overflow == 0 && value > 0 && value < max_clock_us) return value;
    }
    throw py::value_error("clock must return positive integer microseconds below 2**52, not " +
                          py::repr(now).cast<std::string>());
}

// Checks the arguments and gathers what one hit needs, without contacting the server, so a bad
// argument raises before anything is counted. The entry is shared into the result, which keeps the
// policy valid even if the cache is emptied before the call ends.
LimiterCore::Prepared LimiterCore::prepare_hit(py::handle identity, py::handle limits, py::handle cost,
                                               py::handle request_id) {
    Prepared prepared;
    OwnedRequest& request = prepared.request;
    request.operation = PolicyOperation::hit;
    request.identity = std::string(identity_view(identity));
    prepared.entry = entry_for(limits);
    const CompiledPolicy& policy = *prepared.entry->policy;
    request.cost = policy.checked_cost(cost);
    // Three cases. An id from the caller becomes the lease and sets `remember`. Without one, a
    // policy with a concurrency limit gets a fresh id, and `remember` is not set here. Otherwise
    // the lease stays None and no id is put into the request.
    prepared.lease = py::none();
    if (!request_id.is_none()) {
        check_request_id(request_id);
        prepared.lease = py::reinterpret_borrow<py::object>(request_id);
        request.remember = true;
    } else if (policy.has_concurrency) {
        prepared.lease = new_lease_id();
    }
    if (!prepared.lease.is_none()) request.request = std::string(text_view(prepared.lease, "request_id"));
    request.now_us = now();
    // Keys and arguments are needed for the script alone; the local engine works from the layout
    // and the request. This comes last because it reads the finished request, time and id
    // included.
    if (client_ != nullptr) prepared.call = policy_call(policy.layout, request.view(), prefix_);
    return prepared;
}

// The counterpart of prepare_hit for the other operations. The request object is read for a
// refund, where it names the lease, and ignored otherwise. The lease in the result is None, so
// these decisions carry none.
LimiterCore::Prepared LimiterCore::prepare_operation(PolicyOperation operation, py::handle identity,
                                                     py::handle limits, py::handle cost, py::handle request_object) {
    Prepared prepared;
    OwnedRequest& request = prepared.request;
    request.operation = operation;
    request.identity = std::string(identity_view(identity));
    prepared.entry = entry_for(limits);
    request.cost = prepared.entry->policy->checked_cost(cost);
    if (operation == PolicyOperation::refund && !request_object.is_none()) {
        if (!PyUnicode_Check(request_object.ptr())) throw py::type_error("lease must be a str, not " + type_name(request_object));
        request.request = std::string(text_view(request_object, "lease"));
    }
    request.now_us = now();
    if (client_ != nullptr) prepared.call = policy_call(prepared.entry->policy->layout, request.view(), prefix_);
    prepared.lease = py::none();
    return prepared;
}

py::object LimiterCore::hit(py::handle identity, py::handle limits, py::handle cost, py::handle request_id) {
    return run(prepare_hit(identity, limits, cost, request_id));
}

py::object LimiterCore::operate(PolicyOperation operation, py::handle identity, py::handle limits, py::handle cost,
                                py::handle request) {
    return run(prepare_operation(operation, identity, limits, cost, request));
}

// Blocking path for one prepared call. An Error from the client goes to failed(), which may still
// produce a decision; other exceptions pass straight to the caller.
py::object LimiterCore::run(const Prepared& prepared) {
    Entry& entry = *prepared.entry;
    if (client_ == nullptr) return decided_locally(entry, prepared.request, prepared.lease, py::none());
    const CompiledPolicy& policy = *entry.policy;
    const ScriptSource script{policy.sha, policy.source};
    const bool load = needs_load(entry);
    ReplyPtr reply;
    try {
        // A call that a circuit breaker refuses fails at once, the interpreter lock kept.
        reply = client_->call_unless_refused(&prepared.call.keys, [&](RedisClient& client) {
            // Loaded before its first use, so that the first call never meets
            // NOSCRIPT; a server that loses it later gets it back by itself.
            if (load) client.load_script(policy.source);
            return run_script(client, script, prepared.call);
        });
    } catch (const Error& failure) {
        return failed(entry, error_object(failure), prepared.request, prepared.lease);
    }
    // Reached only after the call has come back. Had loading or running thrown, the entry would
    // stay unmarked and the next call would load the script again.
    mark_loaded(entry);
    return decided(entry, *reply, prepared.request, prepared.lease);
}

namespace {

// A call of the asyncio engine whose outcome becomes a Decision.
class DecisionCompletion final : public CallCompletion {
public:
    // Takes its own reference to the Python object that owns the limiter, and takes over the
    // request and lease, which must still be there when the reply arrives, long after submit() has
    // returned.
    DecisionCompletion(py::handle core, LimiterCore& limiter, std::shared_ptr<LimiterCore::Entry> entry,
                       LimiterCore::OwnedRequest request, py::object lease)
        : core_(py::reinterpret_borrow<py::object>(core)),
          limiter_(limiter),
          entry_(std::move(entry)),
          request_(std::move(request)),
          lease_(std::move(lease)) {}

    // A reply of an unexpected shape is turned into a failure inside decided(), so both ways of
    // going wrong follow the same on_error choice. With 'raise', either method throws instead of
    // returning a decision.
    py::object result(const redisReply& reply) override { return limiter_.decided(*entry_, reply, request_, lease_); }
    py::object failure(const Error& error) override {
        return limiter_.failed(*entry_, error_object(error), request_, lease_);
    }

private:
    py::object core_;  // keeps the limiter alive while its calls are pending
    LimiterCore& limiter_;  // core_'s
    // Shared ownership: the cache may be emptied while the call is pending, and the policy is
    // still needed to read the reply.
    std::shared_ptr<LimiterCore::Entry> entry_;
    LimiterCore::OwnedRequest request_;
    py::object lease_;
};

}  // namespace

py::object LimiterCore::submit(py::handle self, AsyncEngine& engine, Prepared prepared, py::handle owner, bool lazy) {
    // The engine cannot load a script before its first run without a round
    // trip of its own: the caller loads it (without blocking the loop), marks
    // it, and calls again.
    if (client_ == nullptr) throw py::type_error("the local backend has no asyncio engine");
    // None tells the caller to load the script. The prepared call is dropped, so the repeated call
    // reads the clock again and, where a lease id is generated, gets a new one.
    if (needs_load(*prepared.entry)) return py::none();
    const CompiledPolicy& policy = *prepared.entry->policy;
    // The entry is copied while the request and the lease are moved: `policy`, used just below,
    // lives inside the entry.
    auto completion = std::make_shared<DecisionCompletion>(self, *this, prepared.entry, std::move(prepared.request),
                                                           std::move(prepared.lease));
    return start_call(engine, engine_script(engine, policy.sha, policy.source), std::move(prepared.call),
                      std::move(completion), owner, lazy);
}

// Preparation happens during this call, so wrong arguments raise here and not when the result is
// awaited.
py::object LimiterCore::hit_async(py::handle self, AsyncEngine& engine, py::handle identity, py::handle limits,
                                  py::handle cost, py::handle request_id, py::handle owner) {
    return submit(self, engine, prepare_hit(identity, limits, cost, request_id), owner, true);
}

py::object LimiterCore::operate_async(py::handle self, AsyncEngine& engine, PolicyOperation operation,
                                      py::handle identity, py::handle limits, py::handle cost, py::handle request) {
    return submit(self, engine, prepare_operation(operation, identity, limits, cost, request));
}

// Three outcomes: an empty list for no items, None if the script must be loaded first, or what
// start_calls returns. The items were prepared with one tuple of limits, so the first item's
// policy supplies the script for the whole batch.
py::object LimiterCore::hit_many_async(py::handle self, AsyncEngine& engine, py::handle items, py::handle limits) {
    std::vector<Prepared> prepared = prepare_many(items, limits);
    if (prepared.empty()) return py::list();
    if (needs_load(*prepared.front().entry)) return py::none();
    if (client_ == nullptr) throw py::type_error("the local backend has no asyncio engine");
    // One batch, as vesk.Limiter.hit_many's.
    const CompiledPolicy& policy = *prepared.front().entry->policy;
    std::vector<ScriptCall> calls;
    std::vector<std::shared_ptr<CallCompletion>> completions;
    calls.reserve(prepared.size());
    completions.reserve(prepared.size());
    for (Prepared& item : prepared) {
        // Calls and completions are pushed in step, so the same index in both vectors belongs to
        // the same item.
        completions.push_back(std::make_shared<DecisionCompletion>(self, *this, item.entry, std::move(item.request),
                                                                   std::move(item.lease)));
        calls.push_back(std::move(item.call));
    }
    return start_calls(engine, engine_script(engine, policy.sha, policy.source), std::move(calls), std::move(completions));
}

// Checks the entry's own flag first and the set of shas second, copying a find into the flag so
// that later calls skip the lookup. Two different limit tuples whose policies have the same sha
// therefore need one load between them.
bool LimiterCore::needs_load(Entry& entry) const {
    if (!entry.loaded && loaded_.count(entry.policy->sha) != 0) entry.loaded = true;
    return !entry.loaded;
}

void LimiterCore::mark_loaded(Entry& entry) {
    if (entry.loaded) return;
    entry.loaded = true;
    loaded_.insert(entry.policy->sha);
}

// Reads the reply against the number of limits in the policy. One that does not fit is treated
// like a failed call, with its repr in the error, so on_error applies to it too. The lease is
// handed out only if the request was allowed; a refused hit gives a Decision with None.
py::object LimiterCore::decided(Entry& entry, const redisReply& reply, const OwnedRequest& request, py::handle lease) {
    const std::size_t count = entry.policy->layout.limits.size();
    const std::optional<PolicyOutcome> outcome = read_policy_reply(reply, count);
    if (!outcome) {
        const std::string text = py::repr(reply_object(reply)).cast<std::string>();
        return failed(entry, vesk_error_class()("unexpected reply from the rate-limit script: " + text), request, lease);
    }
    return decision_object(*outcome, entry.policy->limits, outcome->allowed ? lease : py::none());
}

// Applies on_error to a call that brought no usable reply. With 'raise' the very exception object
// given is raised; with 'local' the local engine decides; otherwise the Python fallback gets the
// limits, True for 'allow' or False for 'deny', and the error.
py::object LimiterCore::failed(Entry& entry, py::handle error, const OwnedRequest& request, py::handle lease) {
    if (on_error_ == 0) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
        throw py::error_already_set();
    }
    if (on_error_ == 3) return decided_locally(entry, request, lease, error);
    return fallback_(entry.policy->limits, on_error_ == 1, error);
}

py::object LimiterCore::decide_locally(PolicyOperation operation, py::handle identity, py::handle limits,
                                       py::handle cost, py::handle request, py::handle error) {
    if (!local_) throw py::value_error("a local decision needs a local engine");
    const Prepared prepared = operation == PolicyOperation::hit
                                  ? prepare_hit(identity, limits, cost, request)
                                  : prepare_operation(operation, identity, limits, cost, request);
    return decided_locally(*prepared.entry, prepared.request, prepared.lease, error);
}

py::object LimiterCore::decided_locally(Entry& entry, const OwnedRequest& request, py::handle lease,
                                        py::handle error) {
    static const py::str* local_fallback = new py::str("local");  // never freed: Python may be gone at exit
    const PolicyLayout* layout = &entry.policy->layout;
    // The policy is divided only when standing in for the server. With a local_share of 4, a call
    // with an error uses the layout from shared_out(..., 4), and a call without one uses the full
    // layout. The divided layout is made once and kept in the entry, which `layout` then points
    // into.
    if (!error.is_none() && local_share_ > 1) {
        if (!entry.shared) entry.shared = std::make_unique<PolicyLayout>(shared_out(*layout, local_share_));
        layout = entry.shared.get();
    }
    // The engine's operation is short and holds its own lock: the interpreter lock stays.
    const std::vector<long long> reply = local_->run(*layout, request.view());
    const std::optional<PolicyOutcome> outcome = read_policy_values(reply, layout->limits.size());
    // Thrown straight to the caller: failed() would, under 'local', come back to this method.
    if (!outcome) throw std::logic_error("the local engine answered outside the script's layout");
    const py::handle fallback = error.is_none() ? py::handle(Py_None) : py::handle(*local_fallback);
    return decision_object(*outcome, entry.policy->limits, outcome->allowed ? lease : py::none(), fallback, error);
}

// Prepares the whole batch before any of it is sent, so one bad item raises with no hit counted.
std::vector<LimiterCore::Prepared> LimiterCore::prepare_many(py::handle items, py::handle limits) {
    // A string is itself iterable: an empty one would otherwise pass as a batch without items, and
    // a longer one would be taken apart into characters or numbers.
    if (PyUnicode_Check(items.ptr()) || PyBytes_Check(items.ptr())) {
        throw py::type_error("items must be a sequence of (identity, cost) pairs");
    }
    // Converted once, since limits given as a generator could be read only one time, and so that
    // each item finds the same limit objects in the cache.
    const py::tuple policy = as_tuple(limits);
    entry_for(policy);  // a bad policy is refused even without items
    std::vector<Prepared> prepared;
    for (py::handle item : py::iter(items)) {
        const py::tuple pair = as_tuple(item);
        if (PyTuple_GET_SIZE(pair.ptr()) != 2) throw py::type_error("each item must be an (identity, cost) pair");
        prepared.push_back(prepare_hit(pair[0], policy, pair[1], py::none()));
    }
    return prepared;
}

// Decisions come back in the order of the items. With a server the calls go as one batch; with the
// local backend they run one after another.
py::list LimiterCore::hit_many(py::handle items, py::handle limits) {
    std::vector<Prepared> prepared = prepare_many(items, limits);
    // Created at full length with unset slots, so each must be assigned by index before Python
    // sees the list.
    py::list decisions(prepared.size());
    if (prepared.empty()) return decisions;
    if (client_ == nullptr) {
        for (std::size_t i = 0; i < prepared.size(); ++i) decisions[i] = run(prepared[i]);
        return decisions;
    }
    Entry& entry = *prepared.front().entry;
    const CompiledPolicy& policy = *entry.policy;
    std::vector<ScriptCall> calls;
    calls.reserve(prepared.size());
    // Moves out the script calls alone; the requests and leases stay in `prepared`, where the
    // outcomes below need them.
    for (Prepared& item : prepared) calls.push_back(std::move(item.call));
    const ScriptSource script{policy.sha, policy.source};
    const bool load = needs_load(entry);
    std::vector<CallOutcome> outcomes;
    try {
        outcomes = client_->call_unless_refused(nullptr, [&](RedisClient& client) {
            if (load) client.load_script(policy.source);
            return run_script_batch(client, script, calls);
        });
    } catch (const Error& failure) {
        const py::object error = error_object(failure);
        // The batch failed as a whole, so the same error is applied to each item. With 'raise' the
        // first failed() throws and no list is returned.
        for (std::size_t i = 0; i < prepared.size(); ++i) {
            decisions[i] = failed(entry, error, prepared[i].request, prepared[i].lease);
        }
        return decisions;
    }
    mark_loaded(entry);
    // Items can fail one by one within a batch that came back, and on_error is applied to each of
    // those separately. With 'raise', the first such item ends the loop with its error.
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        decisions[i] = outcomes[i].failure
                           ? failed(entry, error_object(*outcomes[i].failure), prepared[i].request, prepared[i].lease)
                           : decided(entry, *outcomes[i].reply, prepared[i].request, prepared[i].lease);
    }
    return decisions;
}

py::object LimiterCore::policy(py::handle limits) { return entry_for(limits)->policy_object; }

// For the asyncio caller that has just loaded the script. It is recorded by sha as well, so it
// counts even if the entry is later dropped from the cache.
void LimiterCore::mark_loaded(py::handle limits) { mark_loaded(*entry_for(limits)); }

namespace {

LimiterCore& core_of(PyObject* self) { return bound_instance<LimiterCore>(self, "vesk._native.LimiterCore"); }

// The range is checked on the plain int before it is cast to the enum. A hit is refused, because
// it needs the lease handling that prepare_hit does.
PolicyOperation operation_of(py::handle mode_object) {
    const int mode = mode_object.cast<int>();
    if (mode < static_cast<int>(PolicyOperation::peek) || mode > static_cast<int>(PolicyOperation::refund)) {
        throw py::value_error("operate() runs peek (2), reset (3) or refund (4)");
    }
    return static_cast<PolicyOperation>(mode);
}

// The wrappers from here on share one shape: fast_entry keeps C++ exceptions from crossing into
// CPython's C code, and the argument count is checked before `args` is indexed, as the array holds
// only `count` entries.
PyObject* fast_hit(PyObject* self, PyObject* const* args, Py_ssize_t count) {
    return fast_entry([&] {
        expect_arguments("hit", count, 4);
        return core_of(self).hit(args[0], args[1], args[2], args[3]);
    });
}

PyObject* fast_operate(PyObject* self, PyObject* const* args, Py_ssize_t count) {
    return fast_entry([&] {
        expect_arguments("operate", count, 5);
        return core_of(self).operate(operation_of(args[0]), args[1], args[2], args[3], args[4]);
    });
}


// `self` is used twice: to find the C++ core, and as the Python object that the pending call holds
// on to.
PyObject* fast_hit_async(PyObject* self, PyObject* const* args, Py_ssize_t count) {
    return fast_entry([&] {
        expect_arguments("hit_async", count, 6);
        return core_of(self).hit_async(self, engine_of(py::handle(args[0])), args[1], args[2], args[3], args[4],
                                       args[5]);
    });
}

PyObject* fast_operate_async(PyObject* self, PyObject* const* args, Py_ssize_t count) {
    return fast_entry([&] {
        expect_arguments("operate_async", count, 6);
        return core_of(self).operate_async(self, engine_of(py::handle(args[0])), operation_of(args[1]), args[2], args[3], args[4],
                                           args[5]);
    });
}

PyObject* fast_headers(PyObject*, PyObject* const* args, Py_ssize_t count) {
    return fast_entry([&]() -> py::object {
        expect_arguments("decision_headers", count, 2);
        return decision_headers(args[0], PyObject_IsTrue(args[1]) == 1);
    });
}

// The casts hide the function's real signature from the compiler, so METH_FASTCALL has to match it
// by hand: CPython then passes self, an array of arguments and their count.
PyMethodDef hit_definition{"hit", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fast_hit)), METH_FASTCALL,
                           "hit(identity, limits, cost, request_id) -> Decision"};
PyMethodDef operate_definition{"operate", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fast_operate)),
                               METH_FASTCALL, "operate(mode, identity, limits, cost, lease) -> Decision"};
PyMethodDef hit_async_definition{"hit_async",
                                 reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fast_hit_async)),
                                 METH_FASTCALL, "hit_async(engine, identity, limits, cost, request_id, owner) -> PendingCall[Decision]"};
PyMethodDef operate_async_definition{
    "operate_async", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fast_operate_async)), METH_FASTCALL,
    "operate_async(engine, mode, identity, limits, cost, lease) -> PendingCall[Decision]"};
PyMethodDef headers_definition{"decision_headers",
                               reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fast_headers)), METH_FASTCALL,
                               "decision_headers(decision, legacy) -> dict[str, str]"};

}  // namespace

void bind_limiter(py::module_& module) {
    py::class_<CompiledPolicy>(module, "Policy")
        .def(py::init([](py::tuple limits, std::string sha, const py::bytes& source, py::list key_suffixes,
                         const py::bytes& request_infix, const py::bytes& generation_suffix, long long remember_us,
                         py::list params, py::list offset_by_identity, py::list codes, bool has_concurrency,
                         long long max_cost, std::string max_cost_label) {
                 // The four lists run parallel to the limits and are read with one index below, so
                 // their lengths must agree before the loop starts.
                 if (key_suffixes.size() != limits.size() || params.size() != limits.size() ||
                     offset_by_identity.size() != limits.size() || codes.size() != limits.size()) {
                     throw py::value_error("one key suffix, parameter list, offset flag and code per limit");
                 }
                 auto policy = std::make_unique<CompiledPolicy>();
                 policy->limits = std::move(limits);
                 policy->sha = std::move(sha);
                 policy->source = std::string(text_view(source, "source"));
                 for (std::size_t i = 0; i < key_suffixes.size(); ++i) {
                     policy->layout.limits.push_back(
                         limit_layout(key_suffixes[i], params[i], offset_by_identity[i], codes[i]));
                 }
                 policy->layout.request_infix = std::string(text_view(request_infix, "request_infix"));
                 policy->layout.generation_suffix = std::string(text_view(generation_suffix, "generation_suffix"));
                 policy->layout.remember_us = remember_us;
                 policy->has_concurrency = has_concurrency;
                 policy->max_cost = max_cost;
                 policy->max_cost_label = std::move(max_cost_label);
                 return policy;
             }),
             py::arg("limits"), py::arg("sha"), py::arg("source"), py::arg("key_suffixes"), py::arg("request_infix"),
             py::arg("generation_suffix"), py::arg("remember_us"), py::arg("params"), py::arg("offset_by_identity"),
             py::arg("codes"), py::arg("has_concurrency"), py::arg("max_cost"), py::arg("max_cost_label"))
        .def_property_readonly("limits", [](const CompiledPolicy& policy) { return policy.limits; })
        .def("check_cost", [](const CompiledPolicy& policy, py::handle cost) { return policy.checked_cost(cost); },
             py::arg("cost"))
        .def(
            "call_args",
            [](const CompiledPolicy& policy, int mode, const py::bytes& identity, long long cost, const std::string& request,
               bool remember, long long now_us) {
                // Holds views of the arguments, which is enough because the call is built before
                // this function returns.
                PolicyRequest request_of{static_cast<PolicyOperation>(mode), text_view(identity, "identity"), cost,
                                         request, remember, now_us};
                const ScriptCall call = policy_call_unhashed(policy.layout, request_of);
                // Keys are returned as bytes, since an identity may be bytes that are not valid
                // UTF-8; the arguments are returned as str.
                py::list keys, args;
                for (const std::string& key : call.keys) keys.append(py::bytes(key));
                for (const std::string& arg : call.args) args.append(py::str(arg));
                return py::make_tuple(keys, args);
            },
            py::arg("mode"), py::arg("identity"), py::arg("cost"), py::arg("request"), py::arg("remember"),
            py::arg("now_us"),
            "The keys before hashing and the arguments (as text) of one run of the policy's script.");

    py::class_<LimiterCore> core(module, "LimiterCore");
    // keep_alive<1, 2> ties the client's lifetime to the core, which holds only a raw pointer to
    // it. None for the client arrives as a null pointer and selects the local backend.
    core.def(py::init<NativeClient*, std::string, py::object, py::object, py::object, const std::string&,
                      std::shared_ptr<LocalPolicyEngine>, long long>(),
             py::arg("client"), py::arg("prefix"), py::arg("clock"), py::arg("compile"), py::arg("fallback"),
             py::arg("on_error"), py::arg("local") = nullptr, py::arg("local_share") = 1, py::keep_alive<1, 2>())
        .def("hit_many", &LimiterCore::hit_many, py::arg("items"), py::arg("limits"))
        .def(
            "hit_many_async",
            [](py::object self, py::handle engine, py::handle items, py::handle limits) {
                // `self` is taken as a Python object and not as LimiterCore&, because the
                // completions need a reference to that object.
                return self.cast<LimiterCore&>().hit_many_async(self, engine_of(engine), items, limits);
            },
            py::arg("engine"), py::arg("items"), py::arg("limits"))
        .def("policy", &LimiterCore::policy, py::arg("limits"))
        .def(
            "decide_locally",
            [](LimiterCore& core, int mode, py::handle identity, py::handle limits, py::handle cost,
               py::handle request, py::handle error) {
                // Unlike operate(), this accepts 1, a hit, as well: decide_locally picks the
                // matching preparation itself.
                if (mode < 1 || mode > 4) throw py::value_error("mode must be 1 to 4");
                return core.decide_locally(static_cast<PolicyOperation>(mode), identity, limits, cost, request, error);
            },
            py::arg("mode"), py::arg("identity"), py::arg("limits"), py::arg("cost"), py::arg("request"),
            py::arg("error"))
        .def("mark_loaded", py::overload_cast<py::handle>(&LimiterCore::mark_loaded), py::arg("limits"));
    // These four bypass pybind11's dispatcher, so they accept positional arguments only and have
    // no defaults; the methods defined above take keywords too.
    add_fast_method(core, &hit_definition);
    add_fast_method(core, &operate_definition);
    add_fast_method(core, &hit_async_definition);
    add_fast_method(core, &operate_async_definition);

    module.def("register_decision_types", &register_decision_types, py::arg("decision"), py::arg("limit_state"),
               py::arg("header_parts"));
    add_fast_function(module, &headers_definition);
}

}  // namespace vesk::python
