/*
 * Builds Decision and LimitState objects straight into their slots from a native policy outcome,
 * and turns a decision into rate-limit response headers. Both paths rest on one process-wide
 * registry, which register_decision_types has to fill first with the slot offsets and the two
 * Python helpers. Building goes from the outcome to one state per limit, then to a decision that
 * shares the deciding state's numbers. Header writing reads fields back through the same offsets,
 * or by attribute name for objects of other classes, and caches the text of limits it has met.
 */
#include "decision_objects.hpp"

#include <structmember.h>

#include <array>
#include <cmath>
#include <string>
#include <unordered_map>

namespace py = pybind11;

namespace vesk::python {

namespace {

// Where each field of a slotted class lies in its instances.
template <std::size_t N>
struct SlotLayout {
    // Null until learn() has succeeded, so it doubles as the sign that the offsets can be used.
    PyTypeObject* type = nullptr;
    std::array<Py_ssize_t, N> offsets{};

    // Takes the offsets from the member descriptors that __slots__ leaves on the class. A field
    // that is a property or a plain class attribute has no fixed place in the instance, so it is
    // refused with TypeError.
    void learn(py::handle cls, const std::array<const char*, N>& fields) {
        for (std::size_t i = 0; i < N; ++i) {
            py::object descriptor = cls.attr(fields[i]);
            if (Py_TYPE(descriptor.ptr()) != &PyMemberDescr_Type) {
                throw py::type_error(std::string("field ") + fields[i] + " is not a slot");
            }
            const PyMemberDef* member = reinterpret_cast<PyMemberDescrObject*>(descriptor.ptr())->d_member;
            // slot() treats the memory as a PyObject pointer, so a member of any other storage
            // type would be misread.
            if (member->type != T_OBJECT_EX) throw py::type_error(std::string("field ") + fields[i] + " is not an object slot");
            offsets[i] = member->offset;
        }
        // Set last: a first registration that throws part way leaves the type null, and holds()
        // then stays false.
        type = reinterpret_cast<PyTypeObject*>(cls.inc_ref().ptr());  // kept for the life of the process
    }

    // A new instance holding `values` (each a new reference, taken over).
    py::object make(std::array<PyObject*, N> values) const {
        // tp_alloc gives zeroed memory and runs neither __new__ nor __init__, so the frozen
        // class's ban on assignment does not come into play.
        PyObject* instance = type->tp_alloc(type, 0);
        if (instance == nullptr) {
            for (PyObject* value : values) Py_XDECREF(value);
            throw py::error_already_set();
        }
        for (std::size_t i = 0; i < N; ++i) slot(instance, i) = values[i];
        return py::reinterpret_steal<py::object>(instance);
    }

    // The field of an instance of the class (or a subclass), borrowed; null when unset.
    PyObject* get(PyObject* instance, std::size_t index) const { return slot(instance, index); }

    bool holds(PyObject* instance) const { return type != nullptr && PyObject_TypeCheck(instance, type); }

private:
    PyObject*& slot(PyObject* instance, std::size_t index) const {
        return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(instance) + offsets[index]);
    }
};

// The order is a contract: it must match the name lists in register_decision_types and the value
// lists given to make(). The last enumerator of each enum is the field count, 11 here and 6 for
// the states, and sizes the arrays.
enum DecisionField { d_allowed, d_limit, d_remaining, d_reset_after, d_retry_after, d_denied_by, d_states, d_lease,
                     d_fallback, d_error, d_shadow, decision_fields };
enum StateField { s_limit, s_allowed, s_quota, s_remaining, s_reset_after, s_retry_after, state_fields };

struct Registry {
    SlotLayout<decision_fields> decision;
    SlotLayout<state_fields> state;
    py::object header_parts;  // limit -> (label as a quoted string's content, window in whole seconds)
    py::object ceil;
    // Each limit's header text, `"label";q=` and `;w=<seconds>`, by limit; the
    // entry holds the limit, so its address names it while it is kept.
    struct LimitHeader {
        py::object limit;
        std::string label;   // escaped, without its quotes
        std::string window;  // whole seconds
    };
    // Keyed by address, so lookup runs no Python __hash__ or __eq__. Two equal but distinct limit
    // objects get an entry each.
    std::unordered_map<PyObject*, LimitHeader> headers;
};

Registry& registry() {
    static Registry* kept = new Registry();  // never freed: the module never unloads
    return *kept;
}

PyObject* new_reference(PyObject* object) {
    Py_INCREF(object);
    return object;
}

// Python sees float seconds, so 1500000 microseconds become 1.5. The result is a new reference, or
// null with an error set, which is why callers wrap it in checked().
PyObject* seconds(long long microseconds) {
    return PyFloat_FromDouble(static_cast<double>(microseconds) / 1e6);
}

PyObject* checked(PyObject* made) {
    if (made == nullptr) throw py::error_already_set();
    return made;
}

// Values stand in StateField order. The limit is the caller's own object, not a copy, which lets
// decision_headers find the denying limit by identity.
py::object limit_state(PyObject* limit, const LimitOutcome& outcome) {
    const Registry& all = registry();
    return all.state.make({new_reference(limit), new_reference(outcome.allowed ? Py_True : Py_False),
                           checked(PyLong_FromLongLong(outcome.quota)),
                           checked(PyLong_FromLongLong(outcome.remaining)),
                           checked(seconds(outcome.reset_after_us)), checked(seconds(outcome.retry_after_us))});
}

// Calls the Python helper the first time a limit is met and answers from the map afterwards. The
// returned reference survives a rehash but not the clear() below, so finish with it before looking
// up another limit.
const Registry::LimitHeader& limit_header(PyObject* limit) {
    Registry& all = registry();
    auto found = all.headers.find(limit);
    if (found != all.headers.end()) return found->second;
    const py::tuple parts = all.header_parts(py::handle(limit));
    Registry::LimitHeader header{py::reinterpret_borrow<py::object>(limit), parts[0].cast<std::string>(),
                                 py::str(parts[1]).cast<std::string>()};
    // Bounds the memory, and the number of limits kept alive, when a program keeps creating
    // limits. Dropped entries are simply computed again.
    if (all.headers.size() >= 4096) all.headers.clear();
    return all.headers.emplace(limit, std::move(header)).first->second;
}

// str(value), appended.
void append_text(std::string& text, PyObject* value) {
    // Exact ints skip the Python str object. A bool is a subclass of int, fails this test and is
    // written by str() as True or False.
    if (PyLong_CheckExact(value)) {
        int overflow = 0;
        const long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
        // A returned -1 may be the real value, so it counts as failure only with an exception set.
        // Ints beyond 64 bits set overflow and are written by str() below.
        if (overflow == 0 && !(number == -1 && PyErr_Occurred())) {
            text += std::to_string(number);
            return;
        }
        PyErr_Clear();
    }
    text += py::str(value).cast<std::string>();
}

// math.ceil(value), as text.
std::string ceiling_text(PyObject* value) {
    if (PyFloat_CheckExact(value)) {
        const double up = std::ceil(PyFloat_AS_DOUBLE(value));
        // Below 9e15 a double still holds whole numbers exactly and the cast fits in long long:
        // 1.2 gives "2", and -0.5 gives "0". Larger values, infinities and NaN go to math.ceil,
        // which raises for the last two.
        if (std::isfinite(up) && std::fabs(up) < 9e15) return std::to_string(static_cast<long long>(up));
    }
    std::string text;
    append_text(text, registry().ceil(py::handle(value)).ptr());
    return text;
}

// The field of a Decision or LimitState, borrowed: read from its slot, or by
// name for an instance of another class.
template <std::size_t N>
PyObject* field(const SlotLayout<N>& layout, py::handle instance, std::size_t index, const char* name,
                py::object& keep) {
    // Subclasses pass too, since they keep the base class's slots at the same offsets. In the
    // other branch the attribute may be a fresh object, so `keep` owns it and must outlive the use
    // of the returned pointer.
    if (layout.holds(instance.ptr())) {
        PyObject* value = layout.get(instance.ptr(), index);
        // An unset slot is a null pointer here; raising AttributeError matches what reading it
        // from Python would do.
        if (value == nullptr) throw py::attribute_error(name);
        return value;
    }
    keep = instance.attr(name);
    return keep.ptr();
}

}  // namespace

void register_decision_types(py::handle decision, py::handle limit_state, py::handle header_parts) {
    Registry& all = registry();
    all.decision.learn(decision, {"allowed", "limit", "remaining", "reset_after", "retry_after", "denied_by", "states",
                                  "lease", "fallback", "error", "shadow"});
    all.state.learn(limit_state, {"limit", "allowed", "quota", "remaining", "reset_after", "retry_after"});
    all.header_parts = py::reinterpret_borrow<py::object>(header_parts);
    all.ceil = py::module_::import("math").attr("ceil");
    // Cached labels and windows came from the previous header_parts, so they must not outlive it.
    all.headers.clear();
}

// `limits` must be a tuple with at least as many items as outcome.limits, because PyTuple_GET_ITEM
// checks neither type nor bounds. The outcome also needs at least one limit for a deciding state
// to exist.
py::object decision_object(const PolicyOutcome& outcome, py::handle limits, py::handle lease, py::handle fallback,
                           py::handle error) {
    const Registry& all = registry();
    if (all.decision.type == nullptr) throw py::type_error("vesk.decision is not loaded");
    const std::size_t count = outcome.limits.size();
    py::tuple states(count);
    for (std::size_t i = 0; i < count; ++i) {
        states[i] = limit_state(PyTuple_GET_ITEM(limits.ptr(), static_cast<Py_ssize_t>(i)), outcome.limits[i]);
    }
    const std::size_t deciding = outcome.deciding();
    PyObject* state = PyTuple_GET_ITEM(states.ptr(), static_cast<Py_ssize_t>(deciding));
    // denied_by counts from 1 and 0 means no limit denied: a value of 2 picks limits[1].
    PyObject* denied_by =
        outcome.denied_by != 0 ? PyTuple_GET_ITEM(limits.ptr(), static_cast<Py_ssize_t>(outcome.denied_by - 1)) : Py_None;
    // Values stand in DecisionField order, and make() takes over one reference to each. Quota,
    // remaining and reset_after are the very objects held by the deciding state, while retry_after
    // comes from the outcome as a whole.
    return all.decision.make({new_reference(outcome.allowed ? Py_True : Py_False),
                              new_reference(all.state.get(state, s_quota)),
                              new_reference(all.state.get(state, s_remaining)),
                              new_reference(all.state.get(state, s_reset_after)),
                              checked(seconds(outcome.retry_after_us())), new_reference(denied_by),
                              states.release().ptr(), new_reference(lease.ptr()), new_reference(fallback.ptr()),
                              new_reference(error.ptr()), new_reference(Py_False)});
}

py::dict decision_headers(py::handle decision, bool legacy) {
    struct Names {
        py::str policy{"RateLimit-Policy"}, limit{"RateLimit"}, retry{"Retry-After"}, legacy_limit{"X-RateLimit-Limit"},
            legacy_remaining{"X-RateLimit-Remaining"}, legacy_reset{"X-RateLimit-Reset"};
    };
    static const Names* names = new Names();  // never freed: Python may be gone when statics are destroyed
    const Registry& all = registry();
    py::object keep_states, keep_denied, keep_allowed, keep_retry;
    py::dict headers;
    PyObject* states_object = field(all.decision, decision, d_states, "states", keep_states);
    // Other iterables are converted to a tuple, which fixes the count and allows the unchecked
    // item access below.
    const py::tuple states = py::tuple(py::reinterpret_borrow<py::object>(states_object));
    const Py_ssize_t count = PyTuple_GET_SIZE(states.ptr());
    if (count > 0) {
        // Four places per state, for limit, remaining, reset_after and quota, own what field() had
        // to fetch by name. State 2's remaining, for example, sits at 2 * 4 + 1 = 9.
        std::vector<py::object> kept(count * 4);
        auto state_field = [&](Py_ssize_t i, std::size_t index, const char* name, std::size_t slot) {
            return field(all.state, PyTuple_GET_ITEM(states.ptr(), i), index, name, kept[i * 4 + slot]);
        };
        // The deciding state: the denying limit's, else the first with the least left.
        PyObject* denied_by = field(all.decision, decision, d_denied_by, "denied_by", keep_denied);
        Py_ssize_t deciding = -1;
        if (denied_by != Py_None) {
            for (Py_ssize_t i = 0; i < count && deciding < 0; ++i) {
                // Compares identity, not equality. If no state carries that same object, the
                // search by remaining below decides.
                if (state_field(i, s_limit, "limit", 0) == denied_by) deciding = i;
            }
        }
        if (deciding < 0) {
            deciding = 0;
            for (Py_ssize_t i = 1; i < count; ++i) {
                const int less = PyObject_RichCompareBool(state_field(i, s_remaining, "remaining", 1),
                                                          state_field(deciding, s_remaining, "remaining", 1), Py_LT);
                if (less < 0) throw py::error_already_set();
                // Strictly less, so a tie keeps the earlier state: remaining values of 5, 2, 2
                // choose index 1.
                if (less == 1) deciding = i;
            }
        }
        PyObject* remaining = state_field(deciding, s_remaining, "remaining", 1);
        const std::string reset = ceiling_text(state_field(deciding, s_reset_after, "reset_after", 2));
        if (legacy) {
            std::string quota;
            append_text(quota, state_field(deciding, s_quota, "quota", 3));
            std::string left;
            append_text(left, remaining);
            headers[names->legacy_limit] = py::str(quota);
            headers[names->legacy_remaining] = py::str(left);
            headers[names->legacy_reset] = py::str(reset);
        } else {
            // The policy header lists the states in order, as in "api";q=100;w=60,
            // "login";q=5;w=60, while the other describes the deciding one, as in
            // "login";r=0;t=12.
            std::string policy;
            for (Py_ssize_t i = 0; i < count; ++i) {
                const Registry::LimitHeader& limit = limit_header(state_field(i, s_limit, "limit", 0));
                if (i > 0) policy += ", ";
                policy += '"';
                policy += limit.label;
                policy += "\";q=";
                append_text(policy, state_field(i, s_quota, "quota", 3));
                policy += ";w=";
                policy += limit.window;
            }
            const Registry::LimitHeader& deciding_limit = limit_header(state_field(deciding, s_limit, "limit", 0));
            std::string current = '"' + deciding_limit.label + "\";r=";
            append_text(current, remaining);
            current += ";t=";
            current += reset;
            headers[names->policy] = py::str(policy);
            headers[names->limit] = py::str(current);
        }
    }
    // Outside the states block on purpose of order: a denied decision with no states still gets
    // its Retry-After, and an allowed one gets none.
    const int allowed = PyObject_IsTrue(field(all.decision, decision, d_allowed, "allowed", keep_allowed));
    if (allowed < 0) throw py::error_already_set();
    if (allowed == 0) {
        headers[names->retry] = py::str(ceiling_text(field(all.decision, decision, d_retry_after, "retry_after", keep_retry)));
    }
    return headers;
}

}  // namespace vesk::python
