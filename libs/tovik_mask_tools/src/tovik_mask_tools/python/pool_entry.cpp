// shutdown_pool() -> None: ends the batch's worker threads (see core/batch/worker_pool.hpp).
// Workers may be finishing parts of other threads' batches, so the interpreter lock is let
// go while they are joined: those batches need it back to return.

#include "tovik_mask_tools/core/batch/worker_pool.hpp"
#include "tovik_mask_tools/python/entries.hpp"
#include "tovik_mask_tools/python/module_state.hpp"
#include "tovik_mask_tools/python/released_gil.hpp"

namespace tovik_mask_tools {

const char* const shutdown_pool_doc =
    "shutdown_pool()\n"
    "--\n"
    "\n"
    "Ends the worker threads of reconstruct_masks' pool: waits for those working on a batch\n"
    "to finish their parts, and joins every one. The next batch that wants helpers starts a\n"
    "new pool.";

PyObject* shutdown_pool_entry(PyObject* module, PyObject*) noexcept {
    {
        ReleasedGil released{state_of(module).released};
        end_worker_pool();
    }
    Py_RETURN_NONE;
}

}  // namespace tovik_mask_tools
