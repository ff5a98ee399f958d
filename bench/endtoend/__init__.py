"""The end-to-end benchmark behind bench/e2e.py."""
