"""Vesk: laboratory measurement automation."""
