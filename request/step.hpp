// One step of a launch, marked with its stage. The launcher's driver and the
// derivation of a launch run their steps through `step`, so that a step's
// failure, and an exception that escapes it, carry the step's stage.
#pragma once

#include <exception>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "common/error.hpp"

namespace pnl::request {

// Which failures of a step its stage marks.
enum class Marks {
    failures,         // every failure: the stage is attached as a context layer
    exceptions_only,  // the step's own errors already carry their code
};

inline Error escaped(std::string what, std::optional<Code> stage) {
    Error error(std::move(what));
    if (stage) error.context(*stage);
    return error;
}

// Runs one step of the launch. An exception that escapes it (std::bad_alloc
// above all: a large request under a memory cap) becomes a failure of that
// step like any other, so the program still ends with exit code 1 and the
// step's diagnostic line instead of terminating. By the time it is caught
// the step's memory has been released, so building the error and the line
// can allocate again. What this cannot catch is a destructor that needs
// memory while the stack unwinds and fails to get it: that ends the process
// where it stands (the JSON library releases a decoded document that way).
template <class F>
auto step(std::optional<Code> stage, F&& f, Marks marks = Marks::failures) -> std::invoke_result_t<F&> {
    try {
        auto result = f();
        if (!result && stage && marks == Marks::failures) {
            return pnl::unexpected(std::move(result).error().context(*stage));
        }
        return result;
    } catch (const std::bad_alloc&) {
        return pnl::unexpected(escaped("out of memory", stage));
    } catch (const std::exception& e) {
        return pnl::unexpected(escaped(std::string("unexpected exception: ") + e.what(), stage));
    } catch (...) {
        return pnl::unexpected(escaped("unexpected exception", stage));
    }
}

}  // namespace pnl::request
