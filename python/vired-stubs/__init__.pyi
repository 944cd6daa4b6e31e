import numpy
import numpy.typing

# The counts are C unsigned 32-bit values: any int is accepted and taken
# modulo 2**32 (-1 arrives as 4294967295). The returned counts are never
# negative.

def compute_from_data(
    data_raw: numpy.typing.ArrayLike,
    sample_rate: int,
    filter_bank_size: int,
    mfcc_size: int,
    fft_order: int,
    lower_frequency: float,
    upper_frequency: float,
    emphasis_factor: float,
    window_length: float,
    window_shift: float,
    /,
) -> tuple[numpy.typing.NDArray[numpy.float64], int, int]: ...
def compute_from_file(
    audio_file_path: str,
    filter_bank_size: int,
    mfcc_size: int,
    fft_order: int,
    lower_frequency: float,
    upper_frequency: float,
    emphasis_factor: float,
    window_length: float,
    window_shift: float,
    /,
) -> tuple[numpy.typing.NDArray[numpy.float64], int, int]: ...
