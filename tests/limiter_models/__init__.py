"""Pure-Python reference models of the rate-limit algorithms.

Each model keeps one identity's state for one limit and answers exactly the
integers the policy script returns for that limit: (allowed, limit,
remaining, reset_after_us, retry_after_us), given the time in microseconds.
`check(now, cost)` decides without changing anything; `charge(now, cost)`
applies an admitted request; `refund(now, cost, lease)` and `reset()` mirror
the limiter's operations. The policy tests combine them: all charge or none.
"""
