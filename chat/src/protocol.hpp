// Chat payload formats (placeholder until the chat formats land).
#pragma once
