# Python settings of the example lab: names bound here are seen by every
# setting expression of the experiment.
from Vesk.Base.exproot import vlin, vspn, vstp  # noqa: F401


def db(x):
    """Power ratio in decibels of an amplitude ratio."""
    return 20 * np.log10(abs(x))  # noqa: F821 (np comes from the namespace)
