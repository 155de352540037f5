"""Device packages of the example test environment."""
from mirel.abstract import declare_package

declare_package(__name__)
