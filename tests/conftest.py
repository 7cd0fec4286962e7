"""Shared test set-up.

The suite runs on the LeanDojo stand-in that ships with the package (real LeanDojo needs Lean and
refuses to run as root). Importing ``tarnwick`` puts the stand-in on ``sys.path`` when the real
package is missing; the check below makes a silent switch to a real installation visible.
"""

import tarnwick

if not tarnwick.USING_LEAN_DOJO_STANDIN:  # pragma: no cover - only on machines with LeanDojo
    import warnings

    warnings.warn("running the suite against a real lean_dojo installation")
