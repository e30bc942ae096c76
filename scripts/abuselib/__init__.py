"""The abuse run's modules (scripts/abuserun runs the figures): its machines (machines.py), what it
sends over the wire (wire.py) and the abused farm (farm.py)."""
