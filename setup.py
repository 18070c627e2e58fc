from skbuild import setup

setup(
    name="Vesk",
    version="0.1.0",
    description="Laboratory measurement automation: settings trees, sweeps, instrument servers, HDF5 run files",
    packages=[
        "Vesk",
        "Vesk.Base",
        "Vesk.Instruments",
        "Vesk.Utils",
        "Vesk.Utils.multigrapher",
        "Vesk.DataView",
    ],
    package_dir={"": "python"},
    cmake_install_dir="python",
    python_requires=">=3.11",
)
