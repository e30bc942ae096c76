"""The benchmark's measurements (scripts/bench runs them), one module per kind."""
