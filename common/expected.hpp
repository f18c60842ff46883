// `expected` for every compiler the project builds with. g++ and the MinGW
// cross compiler have std::expected; clang 14 (the fuzzing build) cannot
// compile libstdc++'s, so it gets this small stand-in with the same surface
// that the program uses: construction, has_value, *, ->, value, error, and
// value_or. Monadic members are deliberately not used anywhere.
#pragma once

#include <version>

#if defined(__cpp_lib_expected)

#include <expected>

namespace pnl {
using std::expected;
using std::unexpected;
}  // namespace pnl

#else

#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>

namespace pnl {

// Carries an error on its way into an expected: fail() and the TRY macros return one, and
// expected's converting constructors unwrap it.
template <class E>
class unexpected {
public:
    // Takes anything E can be built from; being explicit, it keeps a bare error from silently
    // turning into an unexpected.
    template <class G = E>
        requires std::is_constructible_v<E, G&&>
    constexpr explicit unexpected(G&& e) : e_(std::forward<G>(e)) {}
    constexpr E& error() & { return e_; }
    constexpr const E& error() const& { return e_; }
    constexpr E&& error() && { return std::move(e_); }

private:
    E e_;
};

// Lets pnl::unexpected(x) deduce E from its argument, as the TRY macros and fail() write it.
template <class E>
unexpected(E) -> unexpected<E>;

// Holds either a T or an E in one union, with ok_ saying which member is alive; each constructor
// placement-news exactly one member, and destroy() ends exactly that one.
template <class T, class E>
class expected {
public:
    using value_type = T;
    using error_type = E;

    // Default construction means success with a value-initialised T, offered only when T has a
    // default constructor.
    constexpr expected()
        requires std::is_default_constructible_v<T>
        : ok_(true) {
        new (&v_) T();
    }
    // The constraints keep this constructor from catching an expected or an unexpected<E>, which
    // must reach the copy, move or error constructors instead.
    template <class U = T>
        requires(!std::is_same_v<std::remove_cvref_t<U>, expected> && std::is_constructible_v<T, U &&> &&
                 !std::is_same_v<std::remove_cvref_t<U>, unexpected<E>>)
    constexpr expected(U&& v) : ok_(true) {
        new (&v_) T(std::forward<U>(v));
    }
    // Stores the error as E, so the unexpected<Error> that fail() returns becomes the error state
    // of any Result<T>.
    template <class G>
    constexpr expected(const unexpected<G>& u) : ok_(false) {
        new (&e_) E(u.error());
    }
    template <class G>
    constexpr expected(unexpected<G>&& u) : ok_(false) {
        new (&e_) E(std::move(u).error());
    }
    // ok_ is copied first, so the new object's destroy() later ends the same member that was
    // constructed here.
    expected(const expected& o) : ok_(o.ok_) {
        if (ok_) new (&v_) T(o.v_);
        else new (&e_) E(o.e_);
    }
    expected(expected&& o) noexcept : ok_(o.ok_) {
        if (ok_) new (&v_) T(std::move(o.v_));
        else new (&e_) E(std::move(o.e_));
    }
    // Ends the current member before constructing the source's member in the same storage; the
    // self-check stops an object from destroying the member it is about to copy from.
    expected& operator=(const expected& o) {
        if (this != &o) {
            destroy();
            ok_ = o.ok_;
            if (ok_) new (&v_) T(o.v_);
            else new (&e_) E(o.e_);
        }
        return *this;
    }
    expected& operator=(expected&& o) noexcept {
        if (this != &o) {
            destroy();
            ok_ = o.ok_;
            if (ok_) new (&v_) T(std::move(o.v_));
            else new (&e_) E(std::move(o.e_));
        }
        return *this;
    }
    ~expected() { destroy(); }

    constexpr bool has_value() const noexcept { return ok_; }
    constexpr explicit operator bool() const noexcept { return ok_; }
    // Precondition has_value(): unlike value(), nothing is checked here.
    constexpr T& operator*() & { return v_; }
    constexpr const T& operator*() const& { return v_; }
    constexpr T&& operator*() && { return std::move(v_); }
    constexpr T* operator->() { return &v_; }
    constexpr const T* operator->() const { return &v_; }
    // On an error state value() aborts the process rather than throwing.
    constexpr T& value() & { check(); return v_; }
    constexpr const T& value() const& { check(); return v_; }
    constexpr T&& value() && { check(); return std::move(v_); }
    constexpr E& error() & { return e_; }
    constexpr const E& error() const& { return e_; }
    constexpr E&& error() && { return std::move(e_); }
    template <class U>
    constexpr T value_or(U&& d) const& { return ok_ ? v_ : static_cast<T>(std::forward<U>(d)); }

private:
    void check() const {
        if (!ok_) std::abort();
    }
    // Picks the member to end by ok_, so ok_ must always match the member that was last
    // constructed.
    void destroy() {
        if (ok_) v_.~T();
        else e_.~E();
    }
    bool ok_;
    // Members of an anonymous union are neither constructed nor destroyed automatically, which is
    // why every constructor and destroy() handle them by hand.
    union {
        T v_;
        E e_;
    };
};

// Success carries nothing, so the union holds only E and is touched only while ok_ is false.
template <class E>
class expected<void, E> {
public:
    using value_type = void;
    using error_type = E;

    constexpr expected() : ok_(true) {}
    template <class G>
    constexpr expected(const unexpected<G>& u) : ok_(false) {
        new (&e_) E(u.error());
    }
    template <class G>
    constexpr expected(unexpected<G>&& u) : ok_(false) {
        new (&e_) E(std::move(u).error());
    }
    expected(const expected& o) : ok_(o.ok_) {
        if (!ok_) new (&e_) E(o.e_);
    }
    expected(expected&& o) noexcept : ok_(o.ok_) {
        if (!ok_) new (&e_) E(std::move(o.e_));
    }
    expected& operator=(const expected& o) {
        if (this != &o) {
            destroy();
            ok_ = o.ok_;
            if (!ok_) new (&e_) E(o.e_);
        }
        return *this;
    }
    expected& operator=(expected&& o) noexcept {
        if (this != &o) {
            destroy();
            ok_ = o.ok_;
            if (!ok_) new (&e_) E(std::move(o.e_));
        }
        return *this;
    }
    ~expected() { destroy(); }

    constexpr bool has_value() const noexcept { return ok_; }
    constexpr explicit operator bool() const noexcept { return ok_; }
    // Does nothing, so that code written for any Result can dereference a Result<void> too.
    constexpr void operator*() const noexcept {}
    constexpr void value() const {
        if (!ok_) std::abort();
    }
    constexpr E& error() & { return e_; }
    constexpr const E& error() const& { return e_; }
    constexpr E&& error() && { return std::move(e_); }

private:
    void destroy() {
        if (!ok_) e_.~E();
    }
    bool ok_;
    union {
        E e_;
    };
};

}  // namespace pnl

#endif
