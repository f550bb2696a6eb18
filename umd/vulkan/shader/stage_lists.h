// Where a stage's Init writes its words: into the lists of the program
// being built, or into two lists the stage keeps for later, each inside a
// SetDesc group of its own.  A stage built on its own (a separate stage)
// keeps its words to replay into every program its Link joins it to; a
// stage with variants keeps each variant's words in the variant's build
// record.
#ifndef UMD_VULKAN_SHADER_STAGE_LISTS_H
#define UMD_VULKAN_SHADER_STAGE_LISTS_H

#include "umd/desc/cmd_list_pool.h"
#include "umd/desc/payload_encoder.h"
#include "umd/utils/containers/vector.h"

namespace Core {

class StageLists {
public:
    using Encoder = PayloadEncoder<1, CommandPayloads>;

    // Lists that the stage writes into only once Keep is called; until
    // then its words go to the program's encoders.
    StageLists(Utils::Vector<unsigned int>& words, Utils::Vector<unsigned int>& psoWords, Encoder& programEncoder,
               Encoder& stageEncoder)
        : m_wordList(words),
          m_psoList(psoWords),
          m_wordEncoder(&m_wordList),
          m_psoEncoder(&m_psoList),
          m_program(&programEncoder),
          m_stage(&stageEncoder)
    {
    }
    // Lists kept from the start.
    StageLists(Utils::Vector<unsigned int>& words, Utils::Vector<unsigned int>& psoWords)
        : m_wordList(words),
          m_psoList(psoWords),
          m_wordEncoder(&m_wordList),
          m_psoEncoder(&m_psoList),
          m_program(&m_wordEncoder),
          m_stage(&m_psoEncoder)
    {
        Keep();
    }
    StageLists(const StageLists&) = delete;
    StageLists& operator=(const StageLists&) = delete;

    // From here on the stage writes into the lists it keeps.
    void Keep()
    {
        m_kept = true;
        m_program = &m_wordEncoder;
        m_stage = &m_psoEncoder;
        m_wordEncoder.BeginSetDesc(0);
        m_psoEncoder.BeginSetDesc(0);
    }
    // The program's bind-time words and the pipeline-state words.
    Encoder& Program() { return *m_program; }
    Encoder& Stage() { return *m_stage; }
    // Ends the kept lists' groups.  Called on every path, so that a failed
    // stage leaves no group open.
    void Close()
    {
        if (m_kept) {
            m_psoEncoder.EndSetDesc();
            m_wordEncoder.EndSetDesc();
        }
    }
    // A kept list could not take every word.
    bool HasError() const { return m_wordList.HasError() || m_psoList.HasError(); }

private:
    CommandPayloads m_wordList;
    CommandPayloads m_psoList;
    Encoder m_wordEncoder;
    Encoder m_psoEncoder;
    Encoder* m_program;
    Encoder* m_stage;
    bool m_kept = false;
};

}  // namespace Core

#endif
