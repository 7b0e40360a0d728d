/*
 * Supplies the exception class for internal failures and raises it. The class comes from the
 * innermost FailureClassScope on the calling thread, or without one from a process-wide cell
 * filled on first use. Recognition goes by identity first and, inside a scope, also by dotted
 * name, because classes made for different modules or interpreters are distinct objects.
 */
#include "tovik_mask/python/failure_class.hpp"

#include <string>

#include "tovik_mask/core/common/once_cell.hpp"
#include "tovik_mask/python/pending_error.hpp"

namespace tovik_mask {
namespace {

// The part before the last dot becomes the class's __module__ and the rest its name.
// is_internal_failure_class compares against this same text.
constexpr const char* class_name = "native_runtime.InternalFailure";
constexpr const char* class_doc =
    "\n"
    "Raised when native code called from Python fails internally.\n"
    "\n"
    "Like SystemExit, it derives from BaseException rather than Exception, so that it will\n"
    "typically propagate all the way through the stack and cause the interpreter to exit.\n";
constexpr const char* generic_message = "native code failed internally";

OnceCell<PyObject*> class_cell;
thread_local PyObject* scoped_class = nullptr;

}  // namespace

// The previous class is remembered and put back at the end, so scopes may nest but must end in
// reverse order. The reference is borrowed: the class must outlive the scope.
FailureClassScope::FailureClassScope(PyObject* cls) noexcept : outer_{scoped_class} {
    scoped_class = cls;
}

FailureClassScope::~FailureClassScope() { scoped_class = outer_; }

PyRef new_internal_failure_class() {
    PyRef created = PyRef::steal(
        PyErr_NewExceptionWithDoc(class_name, class_doc, PyExc_BaseException, nullptr));
    if (!created) {
        // Creating the class fetches an exception, and a fetch needs the class: take the
        // interpreter's error directly here instead.
        PyRef error = PyRef::steal(PyErr_GetRaisedException());
        fail_expectation("Failed to initialize new exception type.",
                         error ? PendingError::built(std::move(error))
                               : PendingError::deferred(PyExc_SystemError,
                                                        "attempted to fetch exception but none was set"));
    }
    return created;
}

PyObject* internal_failure_class() {
    if (scoped_class != nullptr) return scoped_class;
    if (PyObject* const* stored = class_cell.get()) return *stored;
    PyRef created = new_internal_failure_class();
    PyObject* candidate = created.get();
    PyObject* stored = class_cell.store(candidate);
    // If the cell already held a class, store returns that one; the new class is then dropped by
    // its PyRef and callers still share a single class.
    if (stored == candidate) created.release();  // the cell keeps this reference for good
    return stored;
}

bool is_internal_failure_class(PyTypeObject* type) {
    if (reinterpret_cast<PyObject*>(type) == internal_failure_class()) return true;
    // Only a direct child of BaseException can match by name, which spares other types the
    // attribute lookups below.
    if (scoped_class == nullptr ||
        type->tp_base != reinterpret_cast<PyTypeObject*>(PyExc_BaseException)) {
        return false;
    }
    // A heap type's tp_name is its short name; the dotted one is its module and qualname.
    PyRef module = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
    PyRef name = PyRef::steal(PyType_GetQualName(type));
    if (!module || !name) {
        // A type whose name cannot be read is simply not a match, so the lookup's error must not
        // stay pending.
        PyErr_Clear();
        return false;
    }
    // For a class made here this joins "native_runtime" and "InternalFailure" into the text of
    // class_name.
    const std::string dotted = utf8_of(module.get()) + "." + utf8_of(name.get());
    return dotted == class_name;
}

void raise_internal_failure(const InternalFailure& failure) {
    PyObject* cls = internal_failure_class();
    const std::string& text = failure.message();
    // An empty message is replaced, so that the exception always carries some text.
    PyRef message = make_str(text.empty() ? std::string_view{generic_message} : text);
    PyRef args = PyRef::steal(PyTuple_Pack(1, message.get()));
    if (!args) fail_python_api_call();
    PendingError::deferred(cls, std::move(args)).raise();
}

}  // namespace tovik_mask
